# Sourced by scripts/demo, scripts/test and scripts/bench. All three configure build/ the same way,
# so whichever runs first leaves objects that the others reuse instead of compiling them again.

kv_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kv_jobs=$(nproc)
# The Python kit the demo, the benchmarks and the end-to-end tests share (the kvmeeting package).
export PYTHONPATH="$kv_root/desktop/native/transcriber/pykit${PYTHONPATH:+:$PYTHONPATH}"

# The one configuration of build/. Other folders (the sanitizer flavours) add their own arguments;
# later -D arguments win.
kv_configure() {
    local dir=$1
    shift
    cmake -S "$kv_root" -B "$kv_root/$dir" -G Ninja -DKV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "$@" >/dev/null
}

# kv_build DIR [TARGET...]: builds the targets named, or everything.
kv_build() {
    local dir=$1
    shift
    local targets=()
    local target
    for target in "$@"; do
        targets+=(--target "$target")
    done
    cmake --build "$kv_root/$dir" -j "$kv_jobs" "${targets[@]}"
}

kv_say() {
    printf '%s\n' "$*" >&2
}
