"""Stand-ins shared by the sort tests."""


class Vol:
    """Stand-in sweep value: recognised by its tags only."""
    __maj_type__ = "VLX"
    __mnr_type__ = "vol"

    def __init__(self, arg):
        self.arg = arg

    def ret(self):
        return self.arg
