# The many-clients table of bench/run from its records
# (clients round method client|wall SECONDS, clients round ours rss PEAK_KIB):
# aggregate MB/s, the median and the worst client's completion time, the server's peak
# RSS per session, and the targets, each a median over the runs of a per-run figure.
# Variables: runs, list (the client counts, in order), bytes (moved by one client),
# human (one file's size as text). Needs median.awk and runs.awk before it.

$4 == "client" { n = ++times[$1, $2, $3]; secs[$1, $2, $3, n] = $5 }
$4 == "wall" { wall[$1, $2, $3] = $5; seen[$3] = 1 }
$4 == "rss" && $5 > rss[$1] { rss[$1] = $5 }

# Per run of method m at c clients: aggregate rate, median and worst completion.
function figures(c, m,    r, n, i, v) {
  for (r = 1; r <= runs; r++) {
    if (!((c, r, m) in wall)) continue
    n = times[c, r, m]
    for (i = 1; i <= n; i++) v[i] = secs[c, r, m, i]
    val[c ":med:" m, r] = median(v, n)
    val[c ":worst:" m, r] = hi
    val[c ":rate:" m, r] = c * bytes / wall[c, r, m] / 1e6
    val[c ":spread:" m, r] = hi / val[c ":med:" m, r]
  }
}

function ratio(c, a, b,    r) {
  for (r = 1; r <= runs; r++)
    if (((c ":rate:" a, r) in val) && ((c ":rate:" b, r) in val))
      val[c ":ratio:" a ":" b, r] = val[c ":rate:" a, r] / val[c ":rate:" b, r]
}

function times_cell(c, m,    med) {
  med = stat(c ":med:" m)
  if (!count) return "n/a"
  return sprintf("%.3f / %.3f", med, stat(c ":worst:" m))
}

# One target over every client count: PASS when it holds at each one measured.
function target(name, label, op, bound,    k, c, m, ok, any, cells) {
  ok = 1
  cells = ""
  for (k = 1; k <= counts; k++) {
    c = order[k]
    m = stat(c ":" name)
    if (!count) continue
    any = 1
    if (op == ">=" ? m < bound : m > bound) ok = 0
    cells = cells sprintf("%s N=%d %.2f [%.2f-%.2f]", cells == "" ? "" : ",", c, m, lo, hi)
  }
  if (!any) printf "- SKIP %s: not measured\n", label
  else printf "- %s %s (target %s %.2f at every N):%s\n", ok ? "PASS" : "MISS", label, op, bound, cells
}

END {
  counts = split(list, order, " ")
  for (k = 1; k <= counts; k++) {
    c = order[k]
    figures(c, "ours"); figures(c, "raw"); figures(c, "ftp")
    ratio(c, "ours", "raw"); ratio(c, "ours", "ftp")
  }
  printf "\n### Many clients at once: each downloads its own %s file, then uploads one\n\n", human
  print "Medians of the runs with their range. MB/s is 10^6 bytes per second, all clients"
  print "together, from the common start to the last client's end; completion is each client's"
  print "time from that start, the median client's and the worst one's (seconds); RSS is the"
  print "largest peak (VmHWM) of one server session."
  print ""
  print "| N | fsrv MB/s | raw copies MB/s | vsftpd+curl MB/s | fsrv median / worst s | raw median / worst s | vsftpd+curl median / worst s | RSS per session MiB |"
  print "|---|---|---|---|---|---|---|---|"
  for (k = 1; k <= counts; k++) {
    c = order[k]
    printf "| %d | %s | %s | %s | %s | %s | %s | %s |\n", c, spread(c ":rate:ours", "%.0f"),
      spread(c ":rate:raw", "%.0f"), spread(c ":rate:ftp", "%.0f"), times_cell(c, "ours"),
      times_cell(c, "raw"), times_cell(c, "ftp"), c in rss ? sprintf("%.1f", rss[c] / 1024) : "n/a"
  }
  print ""
  print "Targets (medians of the per-run figures; informational):"
  print ""
  target("ratio:ours:raw", "fsrv aggregate / raw copies'", ">=", 0.9)
  if ("ftp" in seen) target("ratio:ours:ftp", "fsrv aggregate / vsftpd+curl's", ">=", 1.25)
  else print "- SKIP fsrv aggregate / vsftpd+curl's: vsftpd or curl not installed"
  target("spread:ours", "fsrv worst client / median client", "<=", 1.5)
  ok = 1
  cells = ""
  for (k = 1; k <= counts; k++) {
    c = order[k]
    if (!(c in rss)) continue
    if (rss[c] >= 8192) ok = 0
    cells = cells sprintf("%s N=%d %.1f MiB", cells == "" ? "" : ",", c, rss[c] / 1024)
  }
  if (cells == "") print "- SKIP server RSS per session: not measured"
  else printf "- %s server RSS per session (target < 8 MiB):%s\n", ok ? "PASS" : "MISS", cells
}
