"""Load test of the built host; scripts/stress runs it."""
