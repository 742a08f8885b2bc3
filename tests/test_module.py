import subprocess
import sys

import _tarvok
import tarvok


def test_extension_is_the_built_one():
    assert _tarvok.__name__ == "_tarvok"
    assert _tarvok.__file__.endswith(".so")
    assert tarvok._tarvok is _tarvok


def test_main_job_says_what_it_is():
    out = subprocess.run([sys.executable, "-m", "tarvok"], check=True, capture_output=True, text=True).stdout
    assert out.startswith("[tarvok] tarvok ")
    assert _tarvok.__file__ in out
