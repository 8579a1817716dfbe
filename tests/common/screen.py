"""What a person reads: feeds the bytes of a file to a terminal emulator (pyte, decoding
UTF-8) as a tty passes a program's output, a line feed also returning the carriage, and
writes what the terminal did and shows, one item a line:

  events: the terminal's actions other than drawing text and line feeds, in order
  controls: the control characters that reached the screen as text (U+XXXX)
  title: the window title, icon: the icon name
  cursor: ROW COLUMN
  attributes: how many cells, and the cursor, are drawn other than in the default rendition
  row: TEXT, one for each row of the screen from the top, trailing blanks removed

  Usage: /usr/bin/python3 screen.py FILE COLUMNS ROWS
"""

import sys
import unicodedata

import pyte

# The bidirectional classes of the embeddings, overrides and isolates and their ends.
BIDI_CONTROLS = {"LRE", "RLE", "PDF", "LRO", "RLO", "LRI", "RLI", "FSI", "PDI"}


def recording_screen(events, controls):
    """A screen class that notes every action that the stream asks of it but drawing text and
    line feeds (not the steps that one action takes through others), and every control
    character that is drawn."""
    depth = [0]

    def noted(name, base, quiet=False):
        def action(self, *args, **kwargs):
            if depth[0] == 0 and not quiet:
                events.append(name)
            depth[0] += 1
            try:
                return base(self, *args, **kwargs) if base is not None else None
            finally:
                depth[0] -= 1

        return action

    def draw(self, data):
        for ch in data:
            if unicodedata.category(ch) == "Cc" or unicodedata.bidirectional(ch) in BIDI_CONTROLS:
                controls.append("U+%04X" % ord(ch))
        return pyte.Screen.draw(self, data)

    actions = {name: noted(name, getattr(pyte.Screen, name, None)) for name in pyte.Stream.events}
    actions["draw"] = noted("draw", draw, quiet=True)
    actions["linefeed"] = noted("linefeed", pyte.Screen.linefeed, quiet=True)
    return type("RecordingScreen", (pyte.Screen,), actions)


def rendition(char):
    return (char.fg, char.bg, char.bold, char.italics, char.underscore, char.strikethrough,
            char.reverse)


def main():
    path, columns, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    events, controls = [], []
    screen = recording_screen(events, controls)(columns, rows)
    screen.set_mode(pyte.modes.LNM)  # the tty's onlcr: a line feed returns the carriage too
    del events[:]
    stream = pyte.ByteStream(screen)
    with open(path, "rb") as f:
        stream.feed(f.read())

    default = rendition(screen.default_char)
    odd = sum(1 for y in screen.buffer for x in screen.buffer[y]
              if rendition(screen.buffer[y][x]) != default)
    odd += rendition(screen.cursor.attrs) != default

    def one_line(text):
        return text.replace("\r", "\\r").replace("\n", "\\n")

    out = ["events: " + " ".join(events), "controls: " + " ".join(controls),
           "title: " + one_line(screen.title), "icon: " + one_line(screen.icon_name),
           "cursor: %d %d" % (screen.cursor.y, screen.cursor.x), "attributes: %d" % odd]
    out += ["row: " + line.rstrip(" ") for line in screen.display]
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    main()
