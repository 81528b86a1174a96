// Test tool: runs the transcriber's run sequence on the scripted platform.
//   kv_transcriber_harness SCENARIO.json [transcriber options...]
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "backends/fake/Scenario.h"
#include "run/Main.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCENARIO.json [options...]\n", argv[0]);
        return 64;
    }
    kv::fake::Scenario scenario;
    try {
        scenario = kv::fake::loadScenario(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 64;
    }
    // Leaked on purpose: the run ends the process while platform threads may still use it.
    auto* fake = new kv::fake::FakePlatform(std::move(scenario));
    std::vector<char*> arguments{const_cast<char*>("KestravaTranscriber")};
    for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
    return kv::KestravaTranscriber::main(static_cast<int>(arguments.size()), arguments.data(),
                                         fake->platform());
}
