"""The echo server's benchmark, run by bench/bench.py: one module for each job of a run."""
