"""Checks frametool from the outside: frame documents survive JSON -> Arrow -> JSON unchanged, the
other commands give the kit's forms, and bad input gives exit status 1, exactly one line on
standard error and nothing on standard output.

Usage: frametool_test.py <frametool binary> <directory of the frame fixtures>
"""

import os
import subprocess
import sys
import unittest

FRAMETOOL = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)
FRAME_FIXTURES = ("all_types.json", "empty.json", "no_rows.json")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def run(args, data):
    env = dict(os.environ, TZ="UTC")
    p = subprocess.run([FRAMETOOL] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


class RoundTrips(unittest.TestCase):
    def test_json_arrow_json_gives_the_original_document(self):
        for name in FRAME_FIXTURES:
            with self.subTest(name):
                doc = fixture(name)
                rc, arrow, err = run(["arrow"], doc)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(arrow[:6], b"ARROW1")
                self.assertEqual(arrow[-6:], b"ARROW1")
                rc, back, err = run(["from-arrow"], arrow)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(back, doc)

    def test_json_rewrites_the_kit_form_and_selects_parts(self):
        doc = fixture("all_types.json")
        self.assertEqual(run(["json"], doc)[1], doc)
        self.assertEqual(run(["json", "--include", "all"], doc)[1], doc)
        schema_end = doc.index(b',"data":')
        self.assertEqual(run(["json", "--include", "schema"], doc)[1], doc[:schema_end] + b"}")
        self.assertEqual(run(["json", "--include", "data"], doc)[1], b"{" + doc[schema_end + 1:])
        # Whitespace and member order of the input do not matter; the output is compact.
        loose = b'{ "schema" : {"fields":[{"typeInfo":{"frame":"int64"},"name":"n"}]},\n "data":{"values":[[1, 2]]}}\n'
        self.assertEqual(run(["json"], loose)[1],
                         b'{"schema":{"fields":[{"name":"n","type":"number","typeInfo":{"frame":"int64"}}]},'
                         b'"data":{"values":[[1,2]]}}')

    def test_response_rewrites_query_response_json(self):
        doc = fixture("response.json")
        rc, out, err = run(["response"], doc)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, doc)
        # Answers come out in key order, with their effective status.
        rc, out, _ = run(["response"], b'{"results":{"B":{},"A":{"error":"x"}}}')
        self.assertEqual(out, b'{"results":{"A":{"error":"x","errorSource":"","status":500},"B":{"status":200}}}')

    def test_table_draws_the_frame_with_limits(self):
        doc = fixture("all_types.json")
        rc, out, err = run(["table"], doc)
        self.assertEqual((rc, err), (0, ""))
        text = out.decode()
        self.assertTrue(text.startswith("Name: all <types> & more\nDimensions: 11 Fields by 4 Rows\n+-"), text)
        self.assertIn("| 1969-12-31 23:59:59.9990005 +0000 UTC   | +Inf ", text)
        self.assertIn("| NaN ", text)
        self.assertIn("| 18446744073709551615 |", text)
        rc, out, _ = run(["table", "--max-fields", "3", "--max-rows", "2"], doc)
        text = out.decode()
        self.assertIn("...+9 field...", text)
        self.assertIn("| Name: value ", text)
        self.assertNotIn("Name: f32", text)
        self.assertNotIn("-2.5", text)  # row 1 is replaced by the line of "..."
        self.assertEqual(len([l for l in text.splitlines() if l.startswith("| ...")]), 1)


class BadInput(unittest.TestCase):
    def test_one_line_error_and_empty_output(self):
        arrow = run(["arrow"], fixture("all_types.json"))[1]
        cases = [
            (["arrow"], b'{"schema":', "frametool: read frame JSON: ReadObject: expect { or n, but found end of input"),
            (["arrow"], b"", "frametool: read frame JSON: "),
            (["json"], b'{"schema":{"fields":[]},"x":1}', "frametool: read frame JSON: bind l1: unexpected field: x"),
            (["json"], b'{"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]},'
                       b'"data":{"values":[[1],[1,2]]}}', "expected close array"),
            (["json"], b'{"data":{"values":[[1]]}}',
             "frametool: read frame JSON: fields is nil, malformed key order or frame without schema"),
            (["json"], b'{"schema":{"fields":[{"typeInfo":{"frame":"int9"}}]}}', "unknown field type: int9"),
            (["json"], b'{"schema":{"fields":[]}} trailing', "frametool: read frame JSON: "),
            (["json", "--include", "most"], b"{}", "frametool: --include: want all, data or schema, got \"most\""),
            (["json", "--include"], b"{}", "frametool: --include needs a value"),
            (["from-arrow"], fixture("empty.json"), "frametool: read Arrow file: arrow: "),
            (["from-arrow"], arrow[: len(arrow) // 2], "frametool: read Arrow file: arrow: "),
            (["table", "--max-fields", "1"], fixture("empty.json"),
             "frametool: draw table: maxFields must be less than 0 (unlimited) or greather than 2, got 1"),
            (["table", "--max-rows", "x"], b"{}", "frametool: --max-rows: \"x\" is not a whole number"),
            (["table", "--rows", "2"], b"{}", "frametool: table: unexpected argument \"--rows\""),
            (["response"], b'{"results":{},"data":{}}', "frametool: read query response JSON: bind l1: unexpected field: data"),
            (["response"], b'{"results":{"A":{"meta":1}}}', "bind l2: unexpected field: meta"),
            (["response"], b'{"results":{},"results":{}}', "already found results"),
            (["csv"], b"", "frametool: unknown command \"csv\""),
            ([], b"", "frametool: usage: frametool "),
        ]
        for args, data, want in cases:
            with self.subTest(args=args, data=data[:40]):
                rc, out, err = run(args, data)
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                self.assertTrue(err.endswith("\n"), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(want, err)
                self.assertTrue(err.startswith("frametool: "), err)

    def test_help_goes_to_stdout(self):
        rc, out, err = run(["--help"], b"")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn(b"usage: frametool COMMAND", out)


if __name__ == "__main__":
    unittest.main(verbosity=1)
