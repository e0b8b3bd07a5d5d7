"""The gateway's data-point model as the cloud hands it out at activation (the "schema"), and
the conversions between a person's text and the typed values of its data points. Shared by the
cloud double and the phone (scripts/phone)."""
import json


def _enum(n):
    return {"type": "enum", "range": [str(i) for i in range(n)]}


BOOL = {"type": "bool"}

# id -> (mode, property, every report sent even when unchanged)
DATA_POINTS = {
    101: ("rw", BOOL, False),   # light
    103: ("rw", BOOL, False),   # flip
    104: ("rw", BOOL, False),   # watermark (time stamp on the picture)
    105: ("rw", BOOL, False),   # sleep
    106: ("rw", _enum(3), False),  # motion sensitivity
    107: ("rw", BOOL, False),   # wide dynamic range
    108: ("rw", _enum(3), False),  # night mode
    109: ("ro", {"type": "string", "maxlen": 64}, False),  # SD card total|used|free KiB
    110: ("ro", {"type": "value", "min": 0, "max": 5, "scale": 0, "step": 1}, False),  # SD state
    111: ("rw", BOOL, True),    # format the SD card
    112: ("rw", BOOL, True),    # unmount the SD card
    116: ("rw", BOOL, True),    # pan/tilt stop
    117: ("ro", {"type": "value", "min": 0, "max": 100, "scale": 0, "step": 1}, False),  # format %
    119: ("rw", _enum(8), True),   # pan/tilt direction
    132: ("rw", BOOL, True),    # pan/tilt check
    134: ("rw", BOOL, False),   # motion alarm
    136: ("rw", {"type": "string", "maxlen": 16}, True),  # doorbell (device side only)
    138: ("rw", BOOL, False),   # light bulb
    139: ("rw", BOOL, False),
    140: ("rw", BOOL, False),
    141: ("rw", BOOL, False),
    142: ("rw", BOOL, False),
    143: ("rw", BOOL, False),
    145: ("ro", {"type": "value", "min": 0, "max": 100, "scale": 0, "step": 1}, False),  # battery
    146: ("ro", _enum(2), False),  # power mode
    147: ("rw", {"type": "value", "min": 0, "max": 1000000, "scale": 0, "step": 1}, True),
    148: ("rw", BOOL, True),    # unlock the current door
    150: ("rw", BOOL, False),   # SD recording
    151: ("rw", _enum(2), False),  # record mode: 0 events, 1 continuous
    161: ("rw", BOOL, True),    # tracking
    168: ("rw", BOOL, False),   # alarm zone on
    169: ("rw", {"type": "string", "maxlen": 255}, False),  # alarm zone
    170: ("rw", BOOL, True),    # human filter
    174: ("rw", BOOL, True),    # patrol switch
    175: ("rw", _enum(2), True),   # patrol mode
    176: ("rw", _enum(2), True),   # patrol time mode
    177: ("rw", {"type": "string", "maxlen": 255}, False),  # patrol time
    178: ("rw", {"type": "string", "maxlen": 255}, False),  # preset
    179: ("ro", _enum(3), False),  # patrol state
    190: ("rw", _enum(10), True),  # bind move
    199: ("rw", _enum(10), True),  # bind position
    231: ("rw", {"type": "string", "maxlen": 255}, True),  # channel command / door names
    232: ("rw", BOOL, True),    # open the gate
    239: ("ro", _enum(2), True),   # door 1 ring state: 0 ringing, 1 normal
    240: ("ro", _enum(2), True),   # door 2 ring state
    241: ("rw", BOOL, True),    # door 1 lock
    242: ("rw", BOOL, True),    # door 2 lock
}


def schema_items():
    out = []
    for dp, (mode, prop, direct) in sorted(DATA_POINTS.items()):
        item = {"id": dp, "mode": mode, "type": "obj", "property": prop}
        if direct:
            item["trigger"] = "direct"
        out.append(item)
    return out


def prop_type(dp):
    d = DATA_POINTS.get(int(dp))
    return d[1]["type"] if d else None


def parse_value(dp, text):
    """A person's text as the JSON value a command of this data point carries."""
    t = prop_type(dp)
    if t == "bool":
        low = text.lower()
        if low in ("true", "1", "on", "yes"):
            return True
        if low in ("false", "0", "off", "no"):
            return False
        raise ValueError("data point %s is a bool: true or false" % dp)
    prop = DATA_POINTS[int(dp)][1] if t else {}
    if t == "value":
        v = int(text)
        if not prop["min"] <= v <= prop["max"]:
            raise ValueError("data point %s is a number from %d to %d" % (dp, prop["min"], prop["max"]))
        return v
    if t == "enum" and text not in prop["range"]:
        raise ValueError("data point %s is one of %s" % (dp, ", ".join(prop["range"])))
    if t == "string" and len(text.encode()) > prop["maxlen"]:
        raise ValueError("data point %s is a text of at most %d bytes" % (dp, prop["maxlen"]))
    if t in ("enum", "string"):
        return text
    # Not in the model: the most likely JSON, so the device's refusal can be seen too.
    try:
        return json.loads(text)
    except ValueError:
        return text
