# Figures over the runs of bench/run, kept as val[key, run] for runs 1 to runs. Needs
# median.awk before it. Shared by report.awk and clients.awk.

# Median over the runs of one figure; sets lo, hi and count.
function stat(key,    r, n, v) {
  n = 0
  for (r = 1; r <= runs; r++)
    if ((key, r) in val) v[++n] = val[key, r]
  count = n
  return n ? median(v, n) : 0
}

function spread(key, fmt,    m) {
  m = stat(key)
  if (!count) return "n/a"
  return sprintf(fmt " [" fmt "-" fmt "]", m, lo, hi)
}
