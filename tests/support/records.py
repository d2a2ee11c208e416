"""Reading a file that another process may be writing while the test reads it
(a test server's records, the program's log, the card's trace, the dialog
driver's record): only whole records count. A line is a record once its
newline has come; a last line without one is still being written and waits
for the next look."""

import json


def whole_lines(path, encoding="utf-8", errors="strict"):
    """The whole lines of the file (without their newlines); [] when it does
    not exist yet."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    end = data.rfind(b"\n")
    if end < 0:
        return []
    return data[:end].decode(encoding, errors).split("\n")


def json_records(path):
    """One decoded JSON value per whole, non-empty line of the file."""
    return [json.loads(line) for line in whole_lines(path) if line.strip()]
