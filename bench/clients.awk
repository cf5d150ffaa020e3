# The many-clients tables of bench/run from its records
# (clients round METHOD_KIND client|wall SECONDS, clients round METHOD_KIND rss PEAK_KIB;
# methods ours (the plain protocol), ext (the extended one), raw, ftp; kinds null, file,
# up): aggregate MB/s, the median and the worst client's completion time, the server's
# peak RSS per session, and the targets, each a median over the runs of a per-run figure.
# Variables: runs, list (the client counts, in order), bytes (moved by one client),
# human (one file's size as text). Needs median.awk and runs.awk before it.

$4 == "client" {
  n = ++times[$1, $2, $3]
  secs[$1, $2, $3, n] = $5
  if (NF >= 6 && $6 > last_login[$1, $2, $3]) last_login[$1, $2, $3] = $6
}
$4 == "wall" { wall[$1, $2, $3] = $5; seen[$3] = 1 }
$4 == "cpu" { cpu_c[$1, $2, $3] = $5; cpu_s[$1, $2, $3] = $6 }
$4 == "rss" && $5 > rss[$1, substr($3, 1, index($3, "_") - 1)] { rss[$1, substr($3, 1, index($3, "_") - 1)] = $5 }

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
    if ((c, r, m) in last_login) val[c ":login:" m, r] = last_login[c, r, m]
    if ((c, r, m) in cpu_c) {
      val[c ":cpuc:" m, r] = cpu_c[c, r, m] / (c * bytes / 1073741824)
      val[c ":cpus:" m, r] = cpu_s[c, r, m] / (c * bytes / 1073741824)
      val[c ":cpu:" m, r] = val[c ":cpuc:" m, r] + val[c ":cpus:" m, r]
    }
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

# "4 16 64" as "4, 16 and 64".
function join_list(where,    w, n, i, t) {
  n = split(where, w, " ")
  t = w[1]
  for (i = 2; i <= n; i++) t = t (i == n ? " and " : ", ") w[i]
  return t
}

# CPU seconds per GiB of method m at c clients: clients + server (raw copies: both ends).
function cpu_cell(c, m,    t) {
  t = stat(c ":cpu:" m)
  if (!count) return "n/a"
  if (m ~ /^raw_/) return sprintf("%.2f", t)
  return sprintf("%.2f + %.2f", stat(c ":cpuc:" m), stat(c ":cpus:" m))
}

function rss_cell(c, m) { return (c, m) in rss ? sprintf("%.1f", rss[c, m] / 1024) : "n/a" }

# One target over the client counts: PASS when it holds at each one judged (every count,
# or those of the list `where` names, when it names any that were measured); the others
# are shown in brackets.
function target(name, label, op, bound, where,    k, c, m, ok, any, cells, judged, w, wn, i, cell) {
  wn = split(where, w, " ")
  for (k = 1; k <= counts; k++) {
    c = order[k]
    judged[c] = wn == 0
    for (i = 1; i <= wn; i++) if (w[i] == c) judged[c] = 1
  }
  any = 0
  for (k = 1; k <= counts; k++) if (judged[order[k]]) any = 1
  if (!any) {
    wn = 0
    for (k = 1; k <= counts; k++) judged[order[k]] = 1
  }
  ok = 1
  any = 0
  cells = ""
  for (k = 1; k <= counts; k++) {
    c = order[k]
    m = stat(c ":" name)
    if (!count) continue
    cell = sprintf("N=%d %.2f [%.2f-%.2f]", c, m, lo, hi)
    if (judged[c]) {
      any = 1
      if (op == ">=" ? m < bound : m > bound) ok = 0
    } else {
      cell = "(" cell ")"
    }
    cells = cells (cells == "" ? " " : ", ") cell
  }
  if (!any) printf "- SKIP %s: not measured\n", label
  else printf "- %s %s (target %s %.2f%s):%s\n", ok ? "PASS" : "MISS", label, op, bound,
    wn ? " at N=" join_list(where) : " at every N", cells
}

END {
  counts = split(list, order, " ")
  nk = split("null file up", kinds, " ")
  what["null"] = "a download into /dev/null"
  what["file"] = "a download into a file"
  what["up"] = "an upload"
  for (k = 1; k <= counts; k++) {
    c = order[k]
    for (j = 1; j <= nk; j++) {
      q = kinds[j]
      figures(c, "ours_" q); figures(c, "ext_" q); figures(c, "raw_" q); figures(c, "ftp_" q)
      ratio(c, "ours_" q, "raw_" q); ratio(c, "ours_" q, "ftp_" q)
      ratio(c, "ext_" q, "raw_" q); ratio(c, "ext_" q, "ftp_" q); ratio(c, "ext_" q, "ours_" q)
    }
  }
  printf "\n### Many clients at once, each with its own %s file\n\n", human
  print "Medians of the runs with their range. MB/s is 10^6 bytes per second, all clients"
  print "together, from the common start to the last client's end; completion is each client's"
  print "time from that start, the median client's and the worst one's (seconds). fsrv plain"
  print "speaks the plain protocol, fsrv ext the extended one, to the same server. CPU is"
  print "seconds per GiB moved, the clients' + the server's sessions' (raw copies: both ends"
  print "together), from getrusage and /proc, every process counted; the last login is the"
  print "time from the start until the last fsrv client had logged in."
  for (j = 1; j <= nk; j++) {
    q = kinds[j]
    printf "\nEach client makes %s:\n\n", what[q]
    print "| N | fsrv plain MB/s | fsrv ext MB/s | raw copies MB/s | vsftpd+curl MB/s | ext / vsftpd+curl | plain median / worst s | ext median / worst s | raw median / worst s | vsftpd+curl median / worst s |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (k = 1; k <= counts; k++) {
      c = order[k]
      printf "| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c, spread(c ":rate:ours_" q, "%.0f"),
        spread(c ":rate:ext_" q, "%.0f"), spread(c ":rate:raw_" q, "%.0f"), spread(c ":rate:ftp_" q, "%.0f"),
        spread(c ":ratio:ext_" q ":ftp_" q, "%.2f"), times_cell(c, "ours_" q), times_cell(c, "ext_" q),
        times_cell(c, "raw_" q), times_cell(c, "ftp_" q)
    }
    print ""
    print "| N | CPU s/GiB fsrv plain | fsrv ext | raw copies | vsftpd+curl | last fsrv login done, plain / ext s |"
    print "|---|---|---|---|---|---|"
    for (k = 1; k <= counts; k++) {
      c = order[k]
      printf "| %d | %s | %s | %s | %s | %s / %s |\n", c, cpu_cell(c, "ours_" q), cpu_cell(c, "ext_" q),
        cpu_cell(c, "raw_" q), cpu_cell(c, "ftp_" q), spread(c ":login:ours_" q, "%.3f"),
        spread(c ":login:ext_" q, "%.3f")
    }
  }
  print ""
  print "The largest peak (VmHWM) of one server session, MiB, plain / extended:"
  for (k = 1; k <= counts; k++) {
    c = order[k]
    printf "%s N=%d %s / %s", k == 1 ? "" : ",", c, rss_cell(c, "ours"), rss_cell(c, "ext")
  }
  print ""
  print ""
  print "Targets (medians of the per-run figures):"
  print ""
  for (j = 1; j <= nk; j++) {
    q = kinds[j]
    l = what[q]
    if (("ftp_" q) in seen) {
      target("ratio:ext_" q ":ftp_" q, "ext / vsftpd+curl, " l, ">=", 1.25, "16 64")
    } else {
      printf "- SKIP ext / vsftpd+curl, %s: vsftpd or curl not installed\n", l
    }
    target("spread:ext_" q, "ext worst client / median client, " l, "<=", 1.5, "16 64")
  }
  print ""
  print "Informational:"
  print ""
  for (j = 1; j <= nk; j++) {
    q = kinds[j]
    l = what[q]
    target("ratio:ext_" q ":ours_" q, "ext / plain, " l, ">=", 1.0, "")
    target("ratio:ext_" q ":raw_" q, "ext / raw copies, " l, ">=", 0.9, "")
    target("ratio:ours_" q ":raw_" q, "plain / raw copies, " l, ">=", 0.9, "")
    if (("ftp_" q) in seen) target("ratio:ours_" q ":ftp_" q, "plain / vsftpd+curl, " l, ">=", 1.25, "")
    target("spread:ours_" q, "plain worst client / median client, " l, "<=", 1.5, "")
  }
  ok = 1
  cells = ""
  for (k = 1; k <= counts; k++) {
    c = order[k]
    for (p = 1; p <= 2; p++) {
      m = p == 1 ? "ours" : "ext"
      if (!((c, m) in rss)) continue
      if (rss[c, m] >= 8192) ok = 0
    }
    if ((c, "ours") in rss || (c, "ext") in rss)
      cells = cells sprintf("%s N=%d %s / %s MiB", cells == "" ? "" : ",", c, rss_cell(c, "ours"), rss_cell(c, "ext"))
  }
  if (cells == "") print "- SKIP server RSS per session: not measured"
  else printf "- %s server RSS per session, plain / ext (target < 8 MiB):%s\n", ok ? "PASS" : "MISS", cells
}
