# Paint speed of the meetings surfaces in Chromium (first paint of 1,000 meeting rows and of a
# 5,000-paragraph transcript, a whole Home refresh; goal: each within a 100 ms frame). A node
# script, run by hand:
#   node bench/meetings_paint.mjs [runs]
