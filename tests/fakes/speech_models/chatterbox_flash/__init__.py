from chatterbox._fake import FakeModel


class ChatterboxFlashTTS(FakeModel):
    name = "flash"
    ships_voice = False
