"""Figures of one replica bench delivery, from two snapshots (replica_lib.sh).

  replica_report.py LABEL SUBSCRIBERS BEFORE AFTER FIRST_AT DONE_AT SINK_CORES RSS_MIB...

Prints the run's lines and a last "RESULT" line for the summary:
RESULT <label> <messages/s> <highest peak RSS MiB> <database CPU s> <claims/s> <sent twice>.
DONE_AT is 0 when the delivery did not finish.
"""
import os
import sys


def read(path):
    figures = {"replica_ticks": []}
    for line in open(path):
        name, *values = line.split()
        if name == "replica_ticks":
            figures[name].append(int(values[0]))
        else:
            figures[name] = values
    return figures


def main():
    label, n, before, after, first_at, done_at, sink_cores, *rss = sys.argv[1:]
    n, first_at, done_at, rss = int(n), float(first_at), float(done_at), [int(x) for x in rss]
    b, a = read(before), read(after)
    tck = os.sysconf("SC_CLK_TCK")
    started = float(b["time"][0])
    delta = lambda name: int(a[name][0]) - int(b[name][0])
    secs = done_at - started if done_at else float("nan")
    rate = n / secs if done_at else 0.0
    sent = delta("sent")
    answered = int(a["sink"][0]) - int(b["sink"][0])
    repeats = int(a["sink"][1]) - int(b["sink"][1]) if a["sink"][1] != "-" else answered - n
    cpu = [(x - y) / tck for x, y in zip(a["replica_ticks"], b["replica_ticks"])]
    pg, sink = delta("pg_ticks") / tck, delta("sink_ticks") / tck
    claims, over = delta("claimed"), delta("taken_over")
    busy0, steal0, total0 = map(int, b["machine"])
    busy1, steal1, total1 = map(int, a["machine"])
    machine = max(1, total1 - total0)
    # The request makes the delivery and its shards before anything is sent.
    first = (f"first sent after {first_at - started:.2f} s, {n / (done_at - first_at):.0f} messages/s from then"
             if first_at and done_at else "not all sent")
    print(f"   {label}: {n} messages in {secs:.1f} s = {rate:.0f} messages/s ({first}); the replicas count "
          f"{sent} sent, the push service {answered} answered, {repeats} to a registration answered before")
    print(f"   {label}: replicas' CPU {sum(cpu):.1f} s = {sum(cpu) / n * 1e6:.0f} us per message, "
          f"{sum(cpu) / secs:.2f} cores busy over {len(cpu)}; peak RSS {', '.join(map(str, rss))} MiB")
    print(f"   {label}: PostgreSQL CPU {pg:.2f} s = {pg / n * 1e6:.1f} us per message; "
          f"push service {sink:.1f} s = {sink / secs:.2f} of its {sink_cores} cores busy")
    print(f"   {label}: {claims} shard claims = {claims / secs:.1f}/s, {over} taken over; the machine "
          f"{(busy1 - busy0) / machine * 100:.0f}% busy, {(steal1 - steal0) / machine * 100:.0f}% stolen")
    print(f"RESULT {label} {rate:.0f} {max(rss)} {pg:.2f} {claims / secs if done_at else 0:.1f} {repeats}")


main()
