# The median of v[1..n], which it sorts in place (n is a handful of runs); sets lo and hi
# to the smallest and the largest value. Shared by report.awk and scale.awk.
function median(v, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    t = v[i]
    for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]
    v[j + 1] = t
  }
  lo = v[1]
  hi = v[n]
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
