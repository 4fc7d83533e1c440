import os

import pytest

# Windows are drawn off screen in tests, with or without a display.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")


@pytest.fixture(autouse=True, scope="session")
def own_config_home(tmp_path_factory):
    """Signing keys of stored code are made in a folder of the tests, never in the user's own."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_CONFIG_HOME", str(tmp_path_factory.mktemp("config")))
        yield
