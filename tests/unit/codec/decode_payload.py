#!/usr/bin/python3
"""Decodes a protobuf payload file with the published schema and prints it in a fixed line form.

Usage: decode_payload.py <proto dir> <payload file>. The schema is compiled with protoc into a
temporary directory first, as a consumer would. Map entries are printed sorted by key.
"""
import importlib
import struct
import subprocess
import sys
import tempfile


def main():
    proto_dir, payload_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(
            ["protoc", f"--proto_path={proto_dir}", f"--python_out={out}", "brenvo_payload.proto"],
            check=True,
        )
        sys.path.insert(0, out)
        pb = importlib.import_module("brenvo_payload_pb2")
    batch = pb.Batch()
    with open(payload_path, "rb") as f:
        batch.ParseFromString(f.read())
    print(f"batch gateway_id={batch.gateway_id} ts={batch.ts} annex={batch.HasField('annex')}")
    for p in batch.points:
        value = struct.unpack("<d", p.value)[0] if len(p.value) == 8 else None
        raw = p.raw_value if p.HasField("raw_value") else None
        print(
            f"point {p.device_id}/{p.point_id} name={p.name} key={p.target_key} unit={p.unit} "
            f"value={value!r} raw={raw!r} ts={p.ts} quality={pb.Quality.Name(p.quality)}"
        )
    for device_id in sorted(batch.devices):
        d = batch.devices[device_id]
        custom = ",".join(f"{k}={d.custom[k]}" for k in sorted(d.custom))
        print(f"device {device_id} name={d.name} custom={custom}")


if __name__ == "__main__":
    main()
