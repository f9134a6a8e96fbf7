#!/usr/bin/env python3
"""Wraps a root file system tarball into an OCI image archive, byte for byte
the same for the same input: one layer (the tarball, gzip without a name or a
time), a config whose creation time is SOURCE_DATE_EPOCH, and an archive of
the image layout whose entries are in a fixed order with a fixed time.

podman, skopeo and containerd load the result (`podman load -i FILE`).
Prints the manifest's digest, the image's identity.

Usage: make-image.py ROOTFS.tar OUT.tar NAME:TAG
"""
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile


def blob(data):
    return "sha256:" + hashlib.sha256(data).hexdigest(), data


def main():
    rootfs, out, ref = sys.argv[1:4]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    created = __import__("datetime").datetime.fromtimestamp(
        epoch, __import__("datetime").timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(rootfs, "rb") as f:
        raw = f.read()
    diff_id = "sha256:" + hashlib.sha256(raw).hexdigest()
    packed = io.BytesIO()
    with gzip.GzipFile(fileobj=packed, mode="wb", mtime=0, filename="", compresslevel=6) as z:
        z.write(raw)
    layer_digest, layer = blob(packed.getvalue())
    del raw

    # The job folder is mounted at /job; the run and its companion come from
    # the Debian package inside, the drivers from Debian's own packages.
    config = {
        "created": created,
        "architecture": "amd64",
        "os": "linux",
        "config": {
            "Entrypoint": ["/usr/bin/korvelin-job", "run"],
            "Cmd": ["/job"],
            "Env": ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"],
            "WorkingDir": "/job",
            "Volumes": {"/job": {}},
            "Labels": {
                "org.opencontainers.image.title": "korvelin",
                "org.opencontainers.image.description":
                    "korvelin-job run on the job folder mounted at /job",
            },
        },
        "rootfs": {"type": "layers", "diff_ids": [diff_id]},
        "history": [{"created": created, "created_by": "mmdebstrap (scripts/oci)"}],
    }
    config_digest, config_bytes = blob(json.dumps(config, sort_keys=True,
                                                  separators=(",", ":")).encode())
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": config_digest, "size": len(config_bytes)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                    "digest": layer_digest, "size": len(layer)}],
    }
    manifest_digest, manifest_bytes = blob(json.dumps(manifest, sort_keys=True,
                                                      separators=(",", ":")).encode())
    name, _, tag = ref.partition(":")
    index = {
        "schemaVersion": 2,
        "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "digest": manifest_digest, "size": len(manifest_bytes),
                       "annotations": {"org.opencontainers.image.ref.name": tag or "latest",
                                       "io.containerd.image.name": ref}}],
    }
    entries = [
        ("oci-layout", b'{"imageLayoutVersion":"1.0.0"}'),
        ("index.json", json.dumps(index, sort_keys=True, separators=(",", ":")).encode()),
    ]
    for digest, data in sorted([(config_digest, config_bytes), (layer_digest, layer),
                                (manifest_digest, manifest_bytes)]):
        entries.append(("blobs/sha256/" + digest.split(":")[1], data))

    with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as t:
        for folder in ("blobs", "blobs/sha256"):
            info = tarfile.TarInfo(folder)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, epoch
            t.addfile(info)
        for path, data in entries:
            info = tarfile.TarInfo(path)
            info.size, info.mode, info.mtime = len(data), 0o644, epoch
            t.addfile(info, io.BytesIO(data))
    print(manifest_digest)


if __name__ == "__main__":
    main()
