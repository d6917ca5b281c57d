#!/usr/bin/env python3
"""Writes the allow-list policies of bench/policy_bench.cpp as .wat and .wasm files, so that
the V8 runs compile exactly the modules that the wabt runs compile.

The C++ benchmark holds the policy as raw string literals; they are read from its source here
rather than copied, so that the two cannot drift apart. wat2wasm (Debian's wabt, the same
release as the one the daemon links) turns the text into the binary.
"""
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent / "policy_bench.cpp"


def raw_string(source: str, name: str) -> str:
    match = re.search(r'constexpr std::string_view ' + name + r' = R"\((.*?)\)";', source, re.S)
    if not match:
        sys.exit(f"{SOURCE} holds no raw string {name}")
    return match.group(1)


def main() -> None:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "out"
    out.mkdir(parents=True, exist_ok=True)
    source = SOURCE.read_text()
    policy = raw_string(source, "kAllowListPolicy")
    for name, constant in (("bytewise", "kBytewiseSearch"), ("wordwise", "kWordwiseSearch")):
        text = policy.replace("{find_model}", raw_string(source, constant))
        wat = out / f"{name}.wat"
        wat.write_text(text)
        subprocess.run(["wat2wasm", str(wat), "-o", str(out / f"{name}.wasm")], check=True)
        print(f"{out / name}.wasm")


if __name__ == "__main__":
    main()
