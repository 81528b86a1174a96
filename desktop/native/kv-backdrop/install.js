'use strict';
// The package's install step. Where a shipped binary fits this platform and loads, there is
// nothing to do; otherwise (or with `--build-from-source`) it compiles one here with cmake-js, which
// needs CMake and a C++20 compiler.
const { spawnSync } = require('node:child_process');

function shippedBinaryLoads() {
    if (process.env.npm_config_build_from_source === 'true') return false;
    let binary;
    try {
        binary = require('node-gyp-build').resolve(__dirname);
    } catch {
        return false;
    }
    // In a child: one built for another C library, say, fails to load there instead of in the host.
    const script = `require(${JSON.stringify(binary)}).capabilities()`;
    return spawnSync(process.execPath, ['-e', script], { stdio: 'ignore' }).status === 0;
}

if (!shippedBinaryLoads()) {
    const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
    const built = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: __dirname, stdio: 'inherit' });
    process.exitCode = built.status ?? 1;
}
