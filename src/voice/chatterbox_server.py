"""Qel Vevu's local speech server (protocol version 2).

Command lines (run the interpreter with -I -u):
  server mode:   chatterbox_server.py --variant {flash|original|turbo} [--port N]
                 [--cache-dir DIR] [--dtype {fp32|bf16}] [--idle-minutes N] [--preload]
  download mode: chatterbox_server.py --variant V --download

Token: QEL_CHATTERBOX_TOKEN (at least 16 characters; server mode refuses to start without it).
Every GET and POST must carry it in the X-Qel-Token header; OPTIONS needs none.

Status lines on standard output, one per change, flushed at once:
  QEL-STATUS listening PORT
  QEL-STATUS loading
  QEL-STATUS loaded DEVICE DTYPE SECONDS
  QEL-STATUS unloaded [idle]
  QEL-STATUS error SENTENCE
  QEL-STATUS downloaded
"""

import argparse
import copy
import gc
import hashlib
import hmac
import http.server
import json
import logging
import os
import re
import select
import socket
import struct
import sys
import threading
import time
import warnings
import wave

PROTOCOL_VERSION = 2
SAMPLE_RATE = 24000
MAX_BODY = 1048576
MAX_TEXT = 2000
# Tests shorten the idle watcher's tick and the length of an idle minute; nothing else sets them.
IDLE_TICK = float(os.environ.get("QEL_CHATTERBOX_IDLE_TICK", "15"))
MINUTE_SECONDS = float(os.environ.get("QEL_CHATTERBOX_MINUTE_SECONDS", "60"))

VARIANTS = {
    "original": {
        "repo": "ResembleAI/chatterbox",
        "files": ["ve.safetensors", "t3_cfg.safetensors", "s3gen.safetensors", "tokenizer.json", "conds.pt"],
        "settings": {"exaggeration": 0.5, "cfg_weight": 0.5, "temperature": 0.8},
        "builtin": True,
    },
    "turbo": {
        "repo": "ResembleAI/chatterbox-turbo",
        "patterns": ["*.safetensors", "*.json", "*.txt", "*.pt", "*.model"],
        "settings": {"temperature": 0.8},
        "builtin": True,
    },
    "flash": {
        "repo": "ResembleAI/chatterbox-flash",
        "files": ["ve.safetensors", "t3_flash.safetensors", "s3gen.safetensors", "tokenizer.json"],
        "settings": {"exaggeration": 0.5, "temperature": 0.6},
        "builtin": False,
    },
}
RANGES = {"exaggeration": (0.25, 2.0), "cfg_weight": (0.0, 1.0), "temperature": (0.05, 2.0)}

QUIET_PREFIXES = (
    "pkg_resources is deprecated",
    "`LoRACompatibleLinear` is deprecated",
    "`torch.backends.cuda.sdp_kernel()` is deprecated",
    "`sdpa` attention does not support `output_attentions=True`",
    "Reference mel length is not equal to 2 * reference token length",
)
GPU_MEMORY = "The graphics card ran out of memory. Close other programs that use it and try again."
GPU_MEMORY_LOADING = ("The graphics card ran out of memory while loading the model. "
                      "Close other programs that use it and try again.")

_print_lock = threading.Lock()


def say(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def status(*parts):
    say(" ".join(["QEL-STATUS"] + [str(p) for p in parts]))


def first_line(exc):
    text = str(exc).strip()
    line = text.splitlines()[0].strip() if text else type(exc).__name__
    return line[:300]


def mentions_oom(exc):
    return "OutOfMemory" in type(exc).__name__ or "out of memory" in str(exc).lower()


class QuietFilter(logging.Filter):
    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:
            return True
        return not message.startswith(QUIET_PREFIXES)


_quiet = QuietFilter()


def quiet_libraries():
    for prefix in QUIET_PREFIXES:
        warnings.filterwarnings("ignore", message=re.escape(prefix))
    loggers = [logging.getLogger(), logging.getLogger("transformers")]
    for logger in loggers:
        if _quiet not in logger.filters:
            logger.addFilter(_quiet)
        for handler in logger.handlers:
            if _quiet not in handler.filters:
                handler.addFilter(_quiet)


class Refusal(Exception):
    def __init__(self, status_code, sentence):
        super().__init__(sentence)
        self.status_code = status_code
        self.sentence = sentence


class FairLock:
    """Granted strictly in arrival order, so queued sentences are spoken in the order asked."""

    def __init__(self):
        self._cond = threading.Condition()
        self._next = 0
        self._serving = 0

    def __enter__(self):
        with self._cond:
            ticket = self._next
            self._next += 1
            while self._serving != ticket:
                self._cond.wait()
        return self

    def __exit__(self, *exc):
        with self._cond:
            self._serving += 1
            self._cond.notify_all()
        return False

    def idle(self):
        with self._cond:
            return self._next == self._serving


def clip_seconds(path):
    try:
        with wave.open(path, "rb") as w:
            return w.getnframes() / float(w.getframerate())
    except (wave.Error, EOFError):
        import soundfile
        return float(soundfile.info(path).duration)


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1048576)
            if not block:
                break
            h.update(block)
    return h.hexdigest()


def wav_bytes(samples, rate):
    try:
        flat = samples.detach().float().cpu().reshape(-1).tolist()
    except AttributeError:
        flat = list(samples)
    pcm = bytearray()
    for x in flat:
        x = float(x)
        if x != x:
            x = 0.0
        x = -1.0 if x < -1.0 else (1.0 if x > 1.0 else x)
        pcm += struct.pack("<h", int(x * 32767))
    head = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE"
    head += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    head += b"data" + struct.pack("<I", len(pcm))
    return head + bytes(pcm)


class Engine:
    def __init__(self, variant, cache_dir, dtype, idle_minutes):
        self.variant = variant
        self.spec = VARIANTS[variant]
        self.cache_dir = cache_dir
        self.wanted_dtype = dtype
        self.idle_minutes = max(0, idle_minutes)
        self.model = None
        self.device = None
        self.loaded_dtype = None
        self.loading = False
        self.lock = FairLock()
        self.voices = {}
        self.conds_cache = {}
        self.builtin = None
        self.warm = False
        self.last_use = time.monotonic()

    def mark_use(self):
        self.last_use = time.monotonic()

    def health(self):
        return {
            "variant": self.variant,
            "loaded": self.model is not None,
            "loading": self.loading,
            "device": self.device,
            "dtype": self.loaded_dtype if self.model is not None else self.wanted_dtype,
            "idle_minutes": self.idle_minutes,
            "sr": SAMPLE_RATE,
            "version": PROTOCOL_VERSION,
        }

    # --- under the model lock ---

    def load(self):
        if self.model is not None:
            return
        self.loading = True
        status("loading")
        started = time.monotonic()
        try:
            import torch
            device = "cuda" if torch.cuda.is_available() else "cpu"
            half = None
            if self.wanted_dtype != "fp32" and device == "cuda":
                half = torch.bfloat16 if torch.cuda.is_bf16_supported() else torch.float16
            loaded_dtype = "fp32" if half is None else ("bf16" if half is torch.bfloat16 else "fp16")
            if self.variant == "flash":
                from chatterbox_flash import ChatterboxFlashTTS
                model = ChatterboxFlashTTS.from_pretrained(device=device, dtype=half or torch.float32)
            else:
                if self.variant == "original":
                    from chatterbox.tts import ChatterboxTTS as cls
                else:
                    from chatterbox.tts_turbo import ChatterboxTurboTTS as cls
                model = cls.from_pretrained(device=device)
                if half is not None:
                    model.t3.to(dtype=half)
                    model.t3.cond_enc.register_forward_pre_hook(
                        lambda _m, args: tuple(a.to(half) if hasattr(a, "to") else a for a in args))
        except Exception as exc:
            self.loading = False
            if mentions_oom(exc):
                sentence = GPU_MEMORY_LOADING
            elif isinstance(exc, ImportError):
                sentence = "Chatterbox isn't installed correctly: " + first_line(exc)
            else:
                sentence = "Couldn't load the model: " + first_line(exc)
            status("error", sentence)
            raise Refusal(500, sentence)
        quiet_libraries()
        self.model = model
        self.device = device
        self.loaded_dtype = loaded_dtype
        self.builtin = getattr(model, "conds", None)
        self.warm = False
        if self.builtin is not None:
            try:
                model.generate("Hello.")
                self.warm = True
            except Exception:
                pass
        self.loading = False
        status("loaded", device, loaded_dtype, "%.1f" % (time.monotonic() - started))

    def unload(self, idle=False):
        if self.model is None:
            return
        self.model = None
        self.builtin = None
        self.conds_cache = {}
        self.warm = False
        gc.collect()
        try:
            import torch
            if torch.cuda.is_available():
                torch.cuda.empty_cache()
        except Exception:
            pass
        if idle:
            status("unloaded", "idle")
        else:
            status("unloaded")

    def exaggeration_key(self, exaggeration):
        return round(exaggeration, 2) if self.variant == "flash" else None

    def conditionals(self, path, digest, exaggeration):
        key = self.exaggeration_key(exaggeration)
        cached = self.conds_cache.get((digest, key))
        if cached is not None:
            return cached, "memory"
        import torch
        cache_file = None
        if self.cache_dir:
            tag = "x" if key is None else "%.2f" % key
            cache_file = os.path.join(
                self.cache_dir, "%s-%s-%s-%s.pt" % (self.variant, self.loaded_dtype, digest[:32], tag))
            if os.path.isfile(cache_file):
                try:
                    conds = torch.load(cache_file, map_location=self.device, weights_only=False)
                    self.conds_cache[(digest, key)] = conds
                    return conds, "disk"
                except Exception:
                    pass
        try:
            if self.variant == "turbo":
                if clip_seconds(path) <= 5.0:
                    raise Refusal(400, "The reference clip must be longer than 5 seconds for Turbo.")
                self.model.prepare_conditionals(path, norm_loudness=True)
            else:
                self.model.prepare_conditionals(path, exaggeration=exaggeration)
        except Refusal:
            raise
        except Exception as exc:
            raise Refusal(400, "Couldn't read the reference clip: " + first_line(exc))
        conds = self.model.conds
        self.conds_cache[(digest, key)] = conds
        if cache_file:
            try:
                os.makedirs(self.cache_dir, exist_ok=True)
                torch.save(conds, cache_file + ".tmp")
                os.replace(cache_file + ".tmp", cache_file)
            except Exception as exc:
                say("could not save the voice cache: " + first_line(exc))
        return conds, "analyzed"

    def settings(self, body):
        out = {}
        for name, default in self.spec["settings"].items():
            value = body.get(name)
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                lo, hi = RANGES[name]
                value = lo if value < lo else (hi if value > hi else float(value))
            else:
                value = default
            out[name] = value
        return out

    def generate(self, text, settings):
        if self.variant == "turbo":
            return self.model.generate(text, exaggeration=0.0, cfg_weight=0.0, min_p=0.0,
                                       temperature=settings["temperature"])
        return self.model.generate(text, **settings)

    def idle_watch(self):
        while True:
            time.sleep(IDLE_TICK)
            try:
                if self.idle_minutes == 0 or self.model is None or not self.lock.idle():
                    continue
                if time.monotonic() - self.last_use < self.idle_minutes * MINUTE_SECONDS:
                    continue
                with self.lock:
                    if self.model is None or self.idle_minutes == 0:
                        continue
                    if time.monotonic() - self.last_use < self.idle_minutes * MINUTE_SECONDS:
                        continue
                    self.unload(idle=True)
            except Exception as exc:
                say("idle unload failed: " + first_line(exc))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QelChatterbox/1"
    engine = None
    token = ""

    def version_string(self):
        return self.server_version

    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, X-Qel-Token")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")

    def reply(self, code, content_type, data):
        self.send_response(code)
        self.cors()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, code, value):
        self.reply(code, "application/json", json.dumps(value).encode("utf-8"))

    def fail(self, code, sentence):
        self.reply_json(code, {"error": sentence})

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Content-Length", "0")
        self.end_headers()

    def token_ok(self):
        sent = self.headers.get("X-Qel-Token")
        if sent is None or not hmac.compare_digest(sent.encode("utf-8"), self.token.encode("utf-8")):
            self.fail(401, "This request didn't carry Qel Vevu's token.")
            return False
        return True

    def do_GET(self):
        if not self.token_ok():
            return
        if self.path == "/health":
            self.reply_json(200, self.engine.health())
        else:
            self.fail(404, "There's nothing at that address.")

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or "0")
        except ValueError:
            length = 0
        if length > MAX_BODY:
            self.close_connection = True
            raise Refusal(413, "The request is too large.")
        raw = self.rfile.read(length) if length > 0 else b""
        if not raw:
            return {}

        def no_constants(_name):
            raise ValueError("not JSON")

        try:
            body = json.loads(raw.decode("utf-8"), parse_constant=no_constants)
        except (ValueError, UnicodeDecodeError):
            raise Refusal(400, "The request isn't valid JSON.")
        if not isinstance(body, dict):
            raise Refusal(400, "The request isn't a JSON object.")
        return body

    def do_POST(self):
        if not self.token_ok():
            return
        try:
            body = self.read_body()
            route = {"/load": self.load, "/unload": self.unload, "/config": self.config,
                     "/voice": self.voice, "/speak": self.speak}.get(self.path)
            if route is None:
                raise Refusal(404, "There's nothing at that address.")
            route(body)
        except Refusal as refusal:
            self.fail(refusal.status_code, refusal.sentence)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception as exc:
            sentence = GPU_MEMORY if mentions_oom(exc) else first_line(exc)
            say("request failed: %s: %s" % (type(exc).__name__, sentence))
            self.fail(500, sentence)

    def load(self, body):
        engine = self.engine
        with engine.lock:
            engine.mark_use()
            engine.load()
        self.reply_json(200, engine.health())

    def unload(self, body):
        with self.engine.lock:
            self.engine.unload()
        self.reply_json(200, self.engine.health())

    def config(self, body):
        value = body.get("idle_minutes")
        if not isinstance(value, int) or isinstance(value, bool) or value < 0 or value > 1440:
            raise Refusal(400, "idle_minutes must be a whole number of minutes from 0 to 1440.")
        self.engine.idle_minutes = value
        self.reply_json(200, self.engine.health())

    def exaggeration(self, body):
        engine = self.engine
        if "exaggeration" not in engine.spec["settings"]:
            return 0.5
        return engine.settings(body)["exaggeration"]

    def voice(self, body):
        engine = self.engine
        voice_id = body.get("id")
        if not isinstance(voice_id, str) or not voice_id or len(voice_id) > 200:
            raise Refusal(400, "The voice needs an id.")
        path = body.get("path")
        if not isinstance(path, str) or not os.path.isfile(path):
            raise Refusal(400, "The reference clip can't be found.")
        exaggeration = self.exaggeration(body)
        digest = file_sha256(path)
        with engine.lock:
            engine.mark_use()
            engine.load()
            started = time.monotonic()
            conds, source = engine.conditionals(path, digest, exaggeration)
            if not engine.warm:
                engine.model.conds = copy.deepcopy(conds)
                engine.model.generate("Hello.")
                engine.warm = True
            seconds = round(time.monotonic() - started, 2)
            engine.voices[voice_id] = (path, digest)
            engine.mark_use()
        self.reply_json(200, {"id": voice_id, "source": source, "seconds": seconds})

    def hung_up(self):
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            if not readable:
                return False
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def speak(self, body):
        engine = self.engine
        voice_id = body.get("voice")
        if voice_id == "builtin":
            if not engine.spec["builtin"]:
                raise Refusal(400, "This variant has no built-in voice, so it needs a reference clip.")
        elif not isinstance(voice_id, str) or voice_id not in engine.voices:
            raise Refusal(404, "That voice isn't prepared yet. Send it to /voice first.")
        text = body.get("text")
        if not isinstance(text, str) or not text.strip():
            raise Refusal(400, "There's no text to speak.")
        if len(text) > MAX_TEXT:
            raise Refusal(400, "The text is longer than %d characters; send it a sentence at a time." % MAX_TEXT)
        settings = engine.settings(body)
        exaggeration = settings.get("exaggeration", 0.5)
        with engine.lock:
            if self.hung_up():
                say("skipped a line whose request was cancelled")
                self.close_connection = True
                return
            engine.mark_use()
            engine.load()
            if voice_id == "builtin":
                conds = engine.builtin
            else:
                path, digest = engine.voices[voice_id]
                conds, _ = engine.conditionals(path, digest, exaggeration)
            engine.model.conds = copy.deepcopy(conds)
            samples = engine.generate(text, settings)
            engine.warm = True
            rate = int(getattr(engine.model, "sr", 0) or SAMPLE_RATE)
            engine.mark_use()
        self.reply(200, "audio/wav", wav_bytes(samples, rate))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def download(variant):
    spec = VARIANTS[variant]
    try:
        from huggingface_hub import hf_hub_download, snapshot_download
        if "patterns" in spec:
            snapshot_download(repo_id=spec["repo"], allow_patterns=list(spec["patterns"]))
        else:
            for name in spec["files"]:
                hf_hub_download(repo_id=spec["repo"], filename=name)
    except Exception as exc:
        status("error", "Couldn't download the model: " + first_line(exc))
        return 1
    status("downloaded")
    return 0


def main():
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(encoding="utf-8", errors="replace")
    quiet_libraries()
    parser = argparse.ArgumentParser()
    parser.add_argument("--variant", required=True, choices=sorted(VARIANTS))
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cache-dir", default="")
    parser.add_argument("--dtype", choices=["fp32", "bf16"], default="fp32")
    parser.add_argument("--idle-minutes", type=int, default=0)
    parser.add_argument("--preload", action="store_true")
    parser.add_argument("--download", action="store_true")
    args = parser.parse_args()
    if args.download:
        # The hub's progress bars are how the installer follows the download.
        return download(args.variant)
    # Generation's per-step bars would flood the output of a running server.
    os.environ["TQDM_DISABLE"] = "1"

    token = os.environ.get("QEL_CHATTERBOX_TOKEN", "")
    if len(token) < 16:
        status("error", "Qel Vevu didn't pass a token, so the server won't start.")
        return 2
    engine = Engine(args.variant, args.cache_dir, args.dtype, args.idle_minutes)
    Handler.engine = engine
    Handler.token = token
    server = Server(("127.0.0.1", args.port), Handler)
    threading.Thread(target=engine.idle_watch, daemon=True).start()
    status("listening", server.server_address[1])
    if args.preload:
        def preload():
            try:
                with engine.lock:
                    engine.mark_use()
                    engine.load()
            except Exception:
                pass
        threading.Thread(target=preload, daemon=True).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
