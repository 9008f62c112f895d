import time, bench_keys_linux as b
def by_agent(agent, rec, text):
    before = len(rec.typed())
    start = time.monotonic()
    b.type_all(agent, text)
    took, got = b.received(rec, before, text, start, 60)
    if got != text:
        print("   (agent: %d of %d lost or wrong, %d arrived)" % (b.lost(got, text), len(text), len(got)), flush=True)
    return took
b.by_agent = by_agent
b.xvfb_stage()
