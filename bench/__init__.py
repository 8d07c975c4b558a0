"""Benchmarks of dazeruzaz.rs against the libraries users would pick instead: python -m bench."""
