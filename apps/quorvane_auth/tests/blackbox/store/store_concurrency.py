"""Two refreshes of one refresh token at the same instant, round after round:
two `refresh` processes on SQLite and on PostgreSQL, and POST /token at two
`serve` instances sharing PostgreSQL. Both answer (one rotates, the other
replays within the grace), exactly one of the two new refresh tokens is
current afterwards, the family never forks and such a pair never revokes it.
"""

import random
import threading

import store_common  # first: it puts serve_common on the path
import serve_common  # noqa: E402
from store_common import claims_of, for_each_backend

# Rounds of two refreshes at once.
ROUNDS = 30


@for_each_backend()
class RefreshRace:
    def race(self, refresh_token):
        """Two `refresh --json` processes, each reading the token from its
        standard input, which both get at once once both are running."""
        processes = [store_common.start(["refresh", "--json"], self.store, self.key_file, stdin=True)
                     for _ in range(2)]
        for process in processes:
            self.addCleanup(store_common.stop_process, process)
        for process in processes:
            process.stdin.write(refresh_token + "\n")
        for process in processes:
            process.stdin.close()
        return [store_common.finish(process) for process in processes]

    def test_two_refresh_processes_at_once_leave_one_current_token(self):
        first = self.issue("race-user")
        family = claims_of(first["access_token"])["sid"]
        token = first["refresh_token"]
        for round_number in range(ROUNDS):
            with self.step("round", round_number):
                outcomes = self.race(token)
                pairs = []
                for status, out, err in outcomes:
                    self.assertEqual(status, 0, f"one of two refreshes at once failed: {err}")
                    pair = store_common.pair_of(out)
                    self.assertIsNotNone(pair, out)
                    pairs.append(pair)
                for pair in pairs:
                    self.assertEqual(claims_of(pair["access_token"])["sid"], family)
                    self.assertTrue(self.verifies(pair["access_token"]), "two refreshes at once revoked the family")
                self.assertEqual(self.sessions("race-user"), [family])

                # Each new refresh token tried on a copy of the store as
                # the race left it: exactly one is current.
                current = [pair["refresh_token"] for pair in pairs
                           if self.refresh(pair["refresh_token"], store=self.copy_store())[0] == 0]
                self.assertEqual(len(current), 1, "after two refreshes at once, "
                                 f"{len(current)} of their refresh tokens refresh")
                token = current[0]

        # The first refresh token, long replaced, is reuse: the family ends.
        self.assertEqual(self.refresh(first["refresh_token"])[0], 1)
        self.assertEqual(self.refresh(token)[0], 1, "a reused refresh token left its family live")
        self.assertEqual(self.sessions("race-user"), [])


@for_each_backend("postgresql")
class ServeRefreshRace:
    def test_post_token_at_two_servers_at_once_leaves_one_current_token(self):
        servers = [self.serve(), self.serve()]
        probed_current = 0
        for round_number in range(ROUNDS):
            with self.step("round", round_number):
                pair = self.issue(f"serve-race-{round_number}")
                family = claims_of(pair["access_token"])["sid"]
                answers = post_token_at_once(servers, pair["refresh_token"])
                new_pairs = []
                for status, answer in answers:
                    self.assertEqual(status, 200, f"one of two refreshes at once was refused: {answer}")
                    self.assertEqual(claims_of(answer["access_token"])["sid"], family)
                    new_pairs.append(answer)
                for server in servers:
                    for answer in new_pairs:
                        self.assertEqual(store_common.auth_status(server, answer["access_token"]), 200,
                                         "two refreshes at once revoked the family")

                # One of the two tried first, at either server: when it
                # refreshes, the other must not (a fork would let both).
                # When it does not, it was the other that was current, and
                # its family is revoked now.
                random.shuffle(new_pairs)
                server = random.choice(servers)
                first_status, _ = store_common.refresh_at(server, new_pairs[0]["refresh_token"])
                self.assertIn(first_status, (200, 400))
                second_status, _ = store_common.refresh_at(server, new_pairs[1]["refresh_token"])
                self.assertEqual(second_status, 400, "both refresh tokens of two refreshes at once refreshed")
                probed_current += first_status == 200
        # Either token is current as often as the other: none in every
        # round (one chance in 2 ** 30) means neither ever was.
        self.assertGreater(probed_current, 0, "no refresh token of two refreshes at once was ever current")


def post_token_at_once(servers, refresh_token):
    """POST /token with the same refresh token to each server, sent at once
    on connections opened beforehand: [(status, JSON answer)]."""
    body = f"grant_type=refresh_token&refresh_token={refresh_token}"
    request = serve_common.request_bytes("POST", "/token", {"Content-Type": "application/x-www-form-urlencoded"},
                                         body, close=True)
    connections = [serve_common.connect(server.port) for server in servers]
    barrier = threading.Barrier(len(servers))
    answers = [None] * len(servers)

    def exchange(index):
        barrier.wait()
        connections[index].sendall(request)
        answers[index] = serve_common.read_response(connections[index])

    threads = [threading.Thread(target=exchange, args=(index,)) for index in range(len(servers))]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(serve_common.START_SECONDS)
    finally:
        for connection in connections:
            connection.close()
    results = []
    for answer in answers:
        assert answer is not None, "a server did not answer POST /token"
        results.append((answer.status, store_common.json_body(answer.body)))
    return results


if __name__ == "__main__":
    store_common.main()
