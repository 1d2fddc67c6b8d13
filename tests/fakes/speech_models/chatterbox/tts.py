from chatterbox._fake import FakeModel


class ChatterboxTTS(FakeModel):
    name = "original"
