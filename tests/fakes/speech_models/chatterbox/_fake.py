"""The shared body of the stand-in models: a 24 kHz tone per word."""
import math
import os
import time

import torch


def note(line):
    path = os.environ.get("FAKE_TTS_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


class Conditionals:
    def __init__(self, path, exaggeration):
        self.path = path
        self.exaggeration = exaggeration


class FakeModel:
    name = "fake"
    ships_voice = True
    sr = 24000

    def __init__(self, device):
        self.device = device
        self.conds = Conditionals("builtin", 0.5) if self.ships_voice else None

    @classmethod
    def from_pretrained(cls, device, **kwargs):
        fail = os.environ.get("FAKE_TTS_LOAD_FAIL")
        if fail == "import":
            raise ImportError("No module named 'perth'")
        if fail == "oom":
            raise RuntimeError("CUDA out of memory. Tried to allocate 2.00 GiB")
        if fail:
            raise RuntimeError(fail)
        note("load %s %s" % (cls.name, device))
        return cls(device)

    def prepare_conditionals(self, path, exaggeration=0.5, norm_loudness=False):
        with open(path, "rb") as f:
            f.read(1)
        note("analyse %s %.2f" % (os.path.basename(path), exaggeration))
        self.conds = Conditionals(path, exaggeration)

    def generate(self, text, **settings):
        delay = float(os.environ.get("FAKE_TTS_GEN_DELAY", "0") or 0)
        if delay:
            time.sleep(delay)
        if self.conds is None:
            raise RuntimeError("no conditionals")
        note("generate %s" % text)
        words = max(1, len(text.split()))
        samples = [0.5 * math.sin(2 * math.pi * 440 * i / self.sr) for i in range(2400 * words)]
        return torch.Tensor(samples)
