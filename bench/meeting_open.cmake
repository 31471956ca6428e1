# Opening the meeting of a 20 MiB typed note in Chromium: its recap of 200,000 points (one per line of
# the note) against the same meeting with 20 points, both with the note as a 200,000-line transcript;
# time to first paint and peak memory (goal: within 2x of the 20-point meeting, memory a small multiple
# of the text). A node script, run by hand:
#   node bench/meeting_open.mjs [runs]
