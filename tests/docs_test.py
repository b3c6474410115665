#!/usr/bin/env python3
"""The guides' links and the alerts' runbooks.

    docs_test.py REPO

Every relative link in README.md and docs/*.md must name a file of the repository and, with a
fragment, a heading of it (anchors as the repository's Markdown renderer makes them). Every
alert of the packaged rules must carry a runbook_url into the installed docs/operating.md, at
one of its headings.
"""

import os
import re
import sys
import unittest

import yaml

REPO = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
PAGES = ["README.md"] + sorted(
    os.path.join("docs", n) for n in os.listdir(os.path.join(REPO, "docs")) if n.endswith(".md"))
RULES = os.path.join(REPO, "packaging", "prometheus", "belvane.rules.yml")
INSTALLED_GUIDE = "file:///usr/share/doc/belvane/docs/operating.md"


def anchor(heading):
    """The fragment a heading gets: lower case, punctuation dropped, blanks to hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    found, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced and (m := re.match(r"#{1,6} (.*)", line)):
                found.add(anchor(m.group(1)))
    return found


def links(path):
    """(target, fragment) of each Markdown link outside code that is not a URL."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, fragment = target.partition("#")
        yield file, fragment


class AnchorTest(unittest.TestCase):
    def test_headings_become_the_renderers_anchors(self):
        for heading, want in [
            ("What an update does", "what-an-update-does"),
            ("Readiness (step 5)", "readiness-step-5"),
            ("The unit: installing and running", "the-unit-installing-and-running"),
            ("The HTTP front and the service's memory", "the-http-front-and-the-services-memory"),
            ("`belvanectl`", "belvanectl"),
            ("A kept release", "a-kept-release"),
        ]:
            self.assertEqual(anchor(heading), want, heading)


class LinksTest(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        checked = 0
        for page in PAGES:
            for file, fragment in links(os.path.join(REPO, page)):
                target = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file \
                    else page
                with self.subTest(page=page, link=f"{file}#{fragment}"):
                    self.assertTrue(os.path.exists(os.path.join(REPO, target)), target)
                    if fragment and target.endswith(".md"):
                        self.assertIn(fragment, anchors(os.path.join(REPO, target)))
                checked += 1
        self.assertGreater(checked, 20)


class RunbookTest(unittest.TestCase):
    def test_every_alert_names_a_runbook_of_the_installed_guide(self):
        with open(RULES, encoding="utf-8") as f:
            groups = yaml.safe_load(f)["groups"]
        headings = anchors(os.path.join(REPO, "docs", "operating.md"))
        alerts = [r for g in groups for r in g["rules"] if "alert" in r]
        self.assertGreater(len(alerts), 4)
        for rule in alerts:
            with self.subTest(alert=rule["alert"]):
                url = rule.get("annotations", {}).get("runbook_url", "")
                page, _, fragment = url.partition("#")
                self.assertEqual(page, INSTALLED_GUIDE)
                self.assertIn(fragment, headings)


if __name__ == "__main__":
    unittest.main(verbosity=2)
