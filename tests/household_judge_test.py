#!/usr/bin/python3
"""The household's step 2 judges a data point reported again as it was by the gateway's own lines
(sent, packed by a sync pass, acknowledgement taken): a repeat packed before the acknowledgement
was taken passes, one packed after it fails, and a repeat whose earlier copy the double took but
whose acknowledgement line is missing is not judged at all, so that a changed wording or log level
cannot let the step pass without its evidence."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from household_e2e import repeats_after_ack  # noqa: E402


def console(*events):
    """The gateway's console for events: ("sent", N), ("acked", N) or ("pack", {dp: value}), each as
    the debug lines the gateway writes for it."""
    lines = []
    for i, (what, arg) in enumerate(events):
        head = "[12-18 06:40:%02d.%03d gw DEBUG] " % (i // 10, i % 10 * 100)
        if what == "sent":
            lines.append(head + "Send MQTT Msg.P:4 N:%d Q:1" % arg)
        elif what == "acked":
            lines.append(head + "dp report N:%d acknowledged" % arg)
        else:
            lines += [head + "Pack local dp values reset_flow_ctl:0",
                      head + "final pack:{%s}" % ",".join('"%s":%s' % kv for kv in arg.items())]
    return "\n".join(lines) + "\n"


def reports(*sent):
    """What the double took: (N, {dp: value}) per report, as (dp, value, N, time) rows."""
    return [(k, v, n, 1000.0 + n) for n, dps in sent for k, v in dps.items()]


def sync_every_2s(passes, ack_lines=True):
    """A gateway whose sync pass packs and sends again every 2 s the three values it reported first
    and whose acknowledgements it had taken: 3 x passes repeats."""
    first = {"239": "true", "240": "true", "241": "0"}
    events, took = [], [(1, first)]
    events += [("sent", 1)] + ([("acked", 1)] if ack_lines else [])
    for n in range(2, passes + 2):
        events += [("pack", first), ("sent", n)] + ([("acked", n)] if ack_lines else [])
        took.append((n, first))
    return reports(*took), console(*events)


class RepeatsAfterAck(unittest.TestCase):
    def test_judged_by_the_gateways_lines(self):
        motion = {"106": '"2"'}
        rows = [
            ("packed before the acknowledgement was taken",
             reports((1, motion), (2, motion)),
             console(("sent", 1), ("pack", motion), ("sent", 2), ("acked", 1), ("acked", 2)),
             ([], None)),
            ("packed after the acknowledgement was taken",
             reports((1, motion), (2, motion)),
             console(("sent", 1), ("acked", 1), ("pack", motion), ("sent", 2), ("acked", 2)),
             (["106 (N:2) packed after N:1 was acknowledged"], None)),
            ("sent again without a sync pass",
             reports((1, motion), (2, motion)),
             console(("sent", 1), ("acked", 1), ("sent", 2), ("acked", 2)),
             (["106 (N:2) again by the application"], None)),
            ("the application's second report of 151 as it comes online",
             reports((1, {"151": '"0"'}), (2, {"151": '"0"'})),
             console(("sent", 1), ("acked", 1), ("sent", 2), ("acked", 2)),
             ([], None)),
            # The double took N:1, so it was acknowledged; the gateway's line of it is missing.
            ("the acknowledgement's line missing",
             reports((1, motion), (2, motion)),
             console(("sent", 1), ("pack", motion), ("sent", 2), ("acked", 2)),
             (None, "the device's line of the acknowledgement of N:1 (106), which the double took")),
            ("the acknowledgement's line worded otherwise",
             reports((1, motion), (2, motion)),
             console(("sent", 1), ("acked", 1), ("pack", motion), ("sent", 2)).replace("acknowledged", "acked"),
             (None, "the device's line of the acknowledgement of N:1 (106), which the double took")),
            ("the repeat's line of sending missing",
             reports((1, motion), (2, motion)),
             console(("sent", 1), ("acked", 1)),
             (None, "the device's line of sending N:2 (106)")),
        ]
        for name, took, lines, judged in rows:
            with self.subTest(name):
                self.assertEqual(repeats_after_ack(took, lines), judged)

    def test_a_sync_pass_that_sends_acknowledged_values_again(self):
        took, lines = sync_every_2s(8)
        faults, lacking = repeats_after_ack(took, lines)
        self.assertIsNone(lacking)
        self.assertEqual(len(faults), 24, faults)
        self.assertIn("239 (N:2) packed after N:1 was acknowledged", faults)
        # The same gateway at another log level: not judged, where it passed before.
        took, lines = sync_every_2s(8, ack_lines=False)
        self.assertEqual(repeats_after_ack(took, lines),
                         (None, "the device's line of the acknowledgement of N:1 (239), which the double took"))


if __name__ == "__main__":
    unittest.main()
