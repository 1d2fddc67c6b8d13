from chatterbox._fake import FakeModel


class ChatterboxTurboTTS(FakeModel):
    name = "turbo"
