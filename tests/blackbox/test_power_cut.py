"""Power cut during token writes: the server is killed with SIGKILL at random
moments while post_token type 2 requests with changing pairs run, then
started again on the same token file. The file must always hold one whole
pair that was sent, never an empty or torn one.

Rounds are bounded in count and time; PELLUXD_LOAD_SCALE scales the count
(default 1, or 0.1 under an emulator).
"""
import os
import random
import re
import signal
import stat
import tempfile
import threading
import time
import unittest

import pellux

KEY = "madeupkey000007"
SECRET = "madeupsecret008"
ROUNDS = 300
SECONDS = 60
OK_EMPTY = pellux.ok_header(0)


scale = pellux.load_scale


def token_body(*pairs):
    return pellux.token_answer(KEY, SECRET, *pairs)


pair = pellux.numbered_pair


def pair_number(content):
    """Which pair the file holds, or None if it holds no whole pair."""
    match = re.fullmatch(rb"\S*t(\d+) \S*s(\d+)", content)
    if not match or match.group(1) != match.group(2):
        return None
    i = int(match.group(1))
    return i if content == ("%s %s" % pair(i)).encode() else None


def ask(port, target):
    """The answer, or None when the server vanished under the request."""
    try:
        return pellux.exchange(port, pellux.bare_request(target))
    except OSError:
        return None


class PowerCut(unittest.TestCase):
    def test_token_file_always_holds_a_whole_pair(self):
        rng = random.Random(2024)
        rounds = max(10, int(ROUNDS * scale()))
        tmp = tempfile.TemporaryDirectory(prefix="pelluxd-cut-")
        self.addCleanup(tmp.cleanup)
        token_file = os.path.join(tmp.name, "token")
        env = {"PELLUXD_APP_DIR": tmp.name + "/", "PELLUXD_TOKEN_FILE": token_file,
               "PELLUXD_LOG_FILE": os.path.join(tmp.name, "log"),
               "PELLUXD_CONSUMER_KEY": KEY, "PELLUXD_CONSUMER_SECRET": SECRET}

        acked = -1      # last pair whose post_token was answered
        started = -1    # last pair whose post_token was sent at all
        survivor = None
        cuts_during_writes = 0
        deadline = time.monotonic() + SECONDS
        for round_ in range(rounds):
            if time.monotonic() > deadline:
                break
            with pellux.Server(env=env) as server:
                # The pair that survived is what the restarted server reads.
                expected = token_body(("fake", "fake"), pair(survivor)) if survivor is not None \
                    else token_body()
                self.assertEqual(ask(server.port, "/?get_token"), expected, "round %d" % round_)

                stop = threading.Event()
                progress = {"acked": acked, "started": started}

                def writer():
                    n = progress["started"] + 1
                    while not stop.is_set():
                        progress["started"] = n
                        answer = ask(server.port, "/?post_token=2&token=%s&secret=%s" % pair(n))
                        if answer != OK_EMPTY:
                            return
                        progress["acked"] = n
                        n += 1

                def reader():
                    # A replaced file is whole at every moment, not only
                    # after a kill: catches a writer that truncates first.
                    while not stop.is_set():
                        try:
                            with open(token_file, "rb") as f:
                                content = f.read()
                        except FileNotFoundError:
                            continue
                        if pair_number(content) is None:
                            torn.append(content)
                            return
                        time.sleep(0)  # let the writer have the interpreter

                torn = []
                threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
                for thread in threads:
                    thread.start()
                time.sleep(rng.uniform(0.0, 0.04))  # the kill's moment, drawn on purpose
                os.kill(server.proc.pid, signal.SIGKILL)
                server.proc.wait()
                stop.set()
                for thread in threads:
                    thread.join(60)
                    self.assertFalse(thread.is_alive())
                self.assertEqual(torn, [], "round %d: torn token file seen while writing" % round_)

            if progress["started"] > progress["acked"]:
                cuts_during_writes += 1
            acked, started = progress["acked"], progress["started"]
            try:
                with open(token_file, "rb") as f:
                    content = f.read()
                mode = stat.S_IMODE(os.stat(token_file).st_mode)
            except FileNotFoundError:
                self.assertEqual(acked, -1, "round %d: an answered pair was lost" % round_)
                continue
            survivor = pair_number(content)
            self.assertIsNotNone(survivor, "round %d: torn token file %r" % (round_, content))
            self.assertTrue(acked <= survivor <= started,
                            "round %d: file holds pair %d, answered up to %d, sent up to %d"
                            % (round_, survivor, acked, started))
            self.assertEqual(mode, 0o600)
        self.assertGreater(cuts_during_writes, 0, "no kill landed during a request")


if __name__ == "__main__":
    unittest.main()
