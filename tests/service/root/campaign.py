"""What the campaigns run inside the private root (crash.py, durability.py) share: the options
campaign.sh passes them, and the stateful fakes they start from."""

import argparse
import os


def parser():
    """The options of both campaigns; each adds its own."""
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--fakes", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--release-path", required=True)
    p.add_argument("--dial-path", required=True)
    p.add_argument("--admin", default="127.0.0.1:2019")
    p.add_argument("--run-dir", default="/data/quorbin/run")
    p.add_argument("--dl-dir", default="/data/quorbin/dl")
    return p


def stateful_fakes(fakes):
    """The fakes keep what is up, as an engine does across restarts of the service, and one
    poll finds a new container ready."""
    ctl = os.path.join(fakes, "ctl")
    open(os.path.join(ctl, "stateful"), "w").close()
    with open(os.path.join(ctl, "states"), "w") as f:
        f.write('{"Status":"running","Running":true,"Restarting":false,"ExitCode":0,'
                '"Health":{"Status":"healthy"}}\n')
