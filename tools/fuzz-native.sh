#!/usr/bin/env bash
# Builds a libFuzzer target of the host and diagnostics (clang with ASan +
# UBSan) and runs it: the bridge's message parser and reply writer, strict
# JSON, update signatures, crash markers or redaction. Not part of CI.
# Usage: tools/fuzz-native.sh bridge|json_strict|minisign|crash_marker|redact [seconds]   (default 600)
#        QC_FUZZ_NO_BUILD=1 skips the build (several targets run at once from one build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz-native.sh bridge|json_strict|minisign|crash_marker|redact [seconds]}
seconds=${2:-600}
case "$target" in bridge | json_strict | minisign | crash_marker | redact) ;; *) echo "unknown target $target" >&2; exit 2 ;; esac
out="$here/build-fuzz/$target"
seeds="$out/seeds"
mkdir -p "$out/corpus" "$seeds"

[ "${QC_FUZZ_NO_BUILD:-}" = 1 ] || "$here/tools/fuzz-build.sh" "${target}_fuzz"

seed() { printf '%b' "$2" >"$seeds/$1"; }
case "$target" in
  bridge | json_strict)
    seed command '{"key":"k3y","cmd":"notice_mark_seen","args":{"keys":["a","b\\u00e9"]}}'
    seed ready '{"key":"k3y","ready":true}'
    seed numbers '[0,-1,1.5e300,18446744073709551615,-9223372036854775808,1e-7,{"a":null,"b":[true,false]}]'
    seed escapes '"\\ud83d\\ude00 \\u0000 \\" \\\\ \\/ \\b\\f\\n\\r\\t"'
    seed twice '{"cmd":"a","cmd":"b"}'
    seed record '{"path":"/x","enabled":true,"count":3}'
    ;;
  minisign)
    # A real key, signature and package, when minisign is installed.
    if command -v minisign >/dev/null; then
      tmp=$(mktemp -d)
      trap 'rm -rf "$tmp"' EXIT
      printf 'package bytes' >"$tmp/p"
      (cd "$tmp" && minisign -G -W -p k.pub -s k.key >/dev/null &&
        minisign -S -s k.key -m p -t 'version:0.1.25 file:quillory-companion' >/dev/null &&
        { base64 -w0 k.pub; printf '\0'; base64 -w0 p.minisig; printf '\0'; cat p; } >"$seeds/prehashed" &&
        minisign -S -l -s k.key -m p -t $'timestamp:1\tfile:quillory-companion\tversion:1.0.0' >/dev/null &&
        { base64 -w0 k.pub; printf '\0'; base64 -w0 p.minisig; printf '\0'; cat p; } >"$seeds/legacy")
    fi
    seed empty '\0\0'
    ;;
  crash_marker)
    seed signal 'other\tunknown\t0.1.24\t0123456789abcdef\n'
    seed panic 'index_out_of_bounds\twatcher.cpp:120\t0.1.24+build.7\tDEADBEEFdeadbeef\r\nsecond line\n'
    seed blank '   \nassertion_failed\ta:1\t1\t0000000000000000\n'
    seed message 'src/watching/watcher_loop.cpp attempt to add with overflow'
    ;;
  redact)
    seed log 'event=sync.failed file=path#0123456789ab kind=SqliteFailure code=source_path_not_confined'
    seed mail 'mail jo@example.com, (ann@example.org). @x.y jo@.z'
    seed paths 'saved /home/jo/Novel.scriv/Files/Data/1/content.rtf. file:///home/jo/x.fdx C:\\Work\\a.rtf \\\\srv\\s\\b'
    seed secrets 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x token=a1b2c3d4.e5f6g7h8~i9j0k1l2%2Fm3n4o5p6 sk-live0123'
    seed values '{"code_verifier":"dBjftJeZ4CVP~mB92K27uhbUJU1p1r.wW1gFWFOEjXk"} X-Quillory-Session: q1+/Zx8AbC3dE4fG5hI6jK7lM8nO9pQ0rS1tU2vW3xY='
    seed unicode 'r\xc3\xa9sum\xc3\xa9@example.com \xe2\x80\xa8 /tmp/\xc3\xa9t\xc3\xa9/x'
    ;;
esac

exec "$here/build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" "$seeds"
