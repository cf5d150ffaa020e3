# The scale table of bench/run over several sizes. Input: the peaks file
# (size server_peak_kib client_peak_kib), then the records (see report.awk). Needs
# median.awk before it.

function human(b,    i) {
  for (i = 1; b >= 1024 && i < 5; i++) b /= 1024
  return sprintf(b == int(b) ? "%d %s" : "%.1f %s", b, unit[i])
}

BEGIN { split("B KiB MiB GiB TiB", unit) }

FNR == NR { server[$1] = $2; client[$1] = $3; order[++sizes] = $1; next }

$3 ~ /^ours_/ { n = ++count[$1, $3]; secs[$1, $3, n] = $4 }

END {
  print ""
  print "### Scale: our transfers at every size (medians of the runs)"
  print ""
  print "| size | method | seconds | MB/s | seconds per GiB | server peak RSS MiB | client peak RSS MiB |"
  print "|---|---|---|---|---|---|---|"
  split("ours_down_file ours_down_null ours_up_file", methods)
  label["ours_down_file"] = "download -> file"
  label["ours_down_null"] = "download -> /dev/null"
  label["ours_up_file"] = "upload -> file"
  for (s = 1; s <= sizes; s++) {
    size = order[s]
    for (k = 1; k <= 3; k++) {
      m = methods[k]
      n = count[size, m]
      if (!n) continue
      delete v
      for (i = 1; i <= n; i++) v[i] = secs[size, m, i]
      t = median(v, n)
      printf "| %s | %s | %.4f | %.0f | %.3f | %.1f | %.1f |\n", human(size), label[m], t,
        size / t / 1e6, t * 1073741824 / size, server[size] / 1024, client[size] / 1024
    }
  }
}
