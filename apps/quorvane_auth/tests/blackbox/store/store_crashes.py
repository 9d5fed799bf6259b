"""`refresh` and `revoke --sub` killed with SIGKILL at random points of
their run, many times, on SQLite and on PostgreSQL. Afterwards each family
is as before the operation or as after it, never forked and never lost,
and a refresh whose answer was printed is never undone.
"""

import random
import statistics
import time

import store_common
from store_common import claims_of, for_each_backend, pair_of

# Kills of each command.
KILLS = 40
# Families signed out by each `revoke --sub`.
FAMILIES = 3


@for_each_backend()
class Crashes:
    def run_time(self, commands):
        """The median time the `commands` (functions of no arguments that each
        run the program once) take, so that kills fall across a whole run."""
        times = []
        for command in commands:
            start = time.monotonic()
            command()
            times.append(time.monotonic() - start)
        return statistics.median(times)

    def killed_run(self, seconds, *args):
        """The program with `args`, killed (SIGKILL) at a random point of the
        `seconds` it takes: (killed before it ended, its standard output)."""
        process = self.start_program(*args)
        time.sleep(random.uniform(0, seconds * 1.2))
        process.kill()
        status, out, _ = store_common.finish(process)
        return status == -9, out

    def test_refresh_killed_anywhere_leaves_its_family_before_or_after(self):
        tokens = [self.issue("crash-timing")["refresh_token"] for _ in range(3)]
        seconds = self.run_time([lambda token=token: self.refresh(token) for token in tokens])
        first = self.issue("crash-refresh")
        family = claims_of(first["access_token"])["sid"]
        token = first["refresh_token"]
        killed = printed = 0
        for kill in range(KILLS):
            with self.step("kill", kill):
                was_killed, out = self.killed_run(seconds, "refresh", "--json", token)
                killed += was_killed
                answer = pair_of(out)
                self.assertEqual(self.sessions("crash-refresh"), [family], "a killed refresh lost its family")
                if answer is not None:
                    # Printed: its new refresh token is the current one.
                    printed += 1
                    token = answer["refresh_token"]
                # Not printed: the token is current (before) or the one the
                # rotation just replaced (after), which the grace renews;
                # printed: it is current. Either way it refreshes.
                status, renewed, err = self.refresh(token)
                self.assertEqual(status, 0, f"after a killed refresh (answer printed: {answer is not None}), "
                                            f"the family does not go on: {err}")
                self.assertEqual(claims_of(renewed["access_token"])["sid"], family)
                self.assertTrue(self.verifies(renewed["access_token"]))
                token = renewed["refresh_token"]
        self.assertGreater(killed, 0, "no refresh was killed before it ended")
        # Not forked: the first refresh token is reuse now, and it ends the
        # family, whose current token then refreshes no more.
        self.assertEqual(self.refresh(first["refresh_token"])[0], 1)
        self.assertEqual(self.refresh(token)[0], 1)
        print(f"\n{self.backend}: {killed} of {KILLS} refreshes killed before they ended, {printed} answers printed")

    def test_revoke_sub_killed_anywhere_signs_out_every_family_or_none(self):
        def sign_out(sub):
            result = self.run_program("revoke", "--sub", sub)
            self.assertEqual(result.returncode, 0, result.stderr)

        self.issue("crash-timing")
        seconds = self.run_time([lambda: sign_out("crash-timing")] * 3)
        killed = revoked = 0
        for kill in range(KILLS):
            with self.step("kill", kill):
                sub = f"crash-revoke-{kill}"
                pairs = [self.issue(sub) for _ in range(FAMILIES)]
                families = sorted(claims_of(pair["access_token"])["sid"] for pair in pairs)
                # A token of no family, issued without the store: only the
                # user's mark denies it.
                unbound = store_common.run(["issue", "--json", "-u", sub], None, self.key_file)
                self.assertEqual(unbound.returncode, 0, unbound.stderr)
                tokens = [pair["access_token"] for pair in pairs] + [pair_of(unbound.stdout)["access_token"]]
                was_killed, _ = self.killed_run(seconds, "revoke", "--sub", sub)
                killed += was_killed
                live = sorted(self.sessions(sub))
                self.assertIn(live, (families, []), "a killed sign-out revoked some families of the user only")
                passing = [self.verifies(token) for token in tokens]
                self.assertEqual(passing, [bool(live)] * len(tokens),
                                 "a killed sign-out left its mark and the sessions out of step")
                # Before, a family refreshes; after, none does.
                self.assertEqual(self.refresh(pairs[0]["refresh_token"])[0], 0 if live else 1)
                revoked += not live
        self.assertGreater(killed, 0, "no revoke was killed before it ended")
        print(f"\n{self.backend}: {killed} of {KILLS} sign-outs killed before they ended, {revoked} took effect")


if __name__ == "__main__":
    store_common.main()
