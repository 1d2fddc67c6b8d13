"""Stand-in for the model hub library: small files under HF_HOME/hub with progress on stderr."""
import os
import sys
import time


def _fetch(repo_id, filename):
    if os.environ.get("FAKE_HF_WAIT") == "1":
        while True:
            time.sleep(1)
    fail = os.environ.get("FAKE_HF_FAIL")
    if fail:
        raise OSError(fail)
    folder = os.path.join(os.environ["HF_HOME"], "hub", "models--" + repo_id.replace("/", "--"), "snapshots", "fake")
    os.makedirs(folder, exist_ok=True)
    for pct in (0, 50, 100):
        sys.stderr.write("%s: %3d%%|#####| %d/100\r" % (filename, pct, pct))
        sys.stderr.flush()
    sys.stderr.write("\n")
    path = os.path.join(folder, filename)
    with open(path, "w") as f:
        f.write(filename)
    return path


def hf_hub_download(repo_id, filename, **kwargs):
    return _fetch(repo_id, filename)


def snapshot_download(repo_id, allow_patterns=None, **kwargs):
    for name in ("model.safetensors", "tokenizer.json"):
        _fetch(repo_id, name)
    return os.path.join(os.environ["HF_HOME"], "hub")
