"""Stand-in for torch: no CUDA, pickled save and load, and a flat tensor of samples."""
import pickle

float32 = "float32"
bfloat16 = "bfloat16"
float16 = "float16"


class _Cuda:
    @staticmethod
    def is_available():
        return False

    @staticmethod
    def is_bf16_supported():
        return False

    @staticmethod
    def empty_cache():
        pass


cuda = _Cuda()


class Tensor:
    def __init__(self, values):
        self._values = list(values)

    def detach(self):
        return self

    def float(self):
        return self

    def cpu(self):
        return self

    def reshape(self, *_shape):
        return self

    def tolist(self):
        return list(self._values)


def save(obj, path):
    with open(path, "wb") as f:
        pickle.dump(obj, f)


def load(path, map_location=None, weights_only=True):
    with open(path, "rb") as f:
        return pickle.load(f)
