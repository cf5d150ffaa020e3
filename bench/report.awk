# The tables of bench/run from its records, each target of bench/targets.tsv printed
# beside the median of the ratios it names. One program for the three reports, chosen by
# the variable part:
#   size     the records of one file size, one a line: size round method seconds
#            cpu_sender cpu_receiver peak_kib_sender peak_kib_receiver bytes. Variables:
#            size, runs, human (the size as text), slow (the 50-byte path's size as
#            text), tls_path (which path TLS downloads took), targets (the targets file).
#   scale    the records of every size; peaks names a file of lines "size
#            server_peak_kib client_peak_kib", one for each size, in order.
#   clients  the many-clients records: clients round METHOD_KIND client|wall SECONDS
#            [LOGIN_SECONDS], clients round METHOD_KIND rss PEAK_KIB, clients round
#            METHOD_KIND cpu CLIENTS_CPU SERVER_CPU (methods ours (the plain protocol),
#            ext (the extended one), raw, ftp; kinds null, file, up). Variables: runs,
#            list (the client counts, in order), bytes (moved by one client), human (one
#            file's size as text), targets.
#   http     the HTTP run's records, in the form of the many-clients ones (methods ours and
#            nginx, over TLS tlsours and tlsnginx; kinds null, file, up; no rss), with the
#            variables of clients and why_ours, why_nginx, why_tls: why a side or TLS was
#            not measured, or empty.
# Every figure of a run is kept as val[key, run], for runs 1 to runs; a table shows the
# median over the runs with the smallest and the largest value.

BEGIN {
  if (part != "size" && part != "scale" && part != "clients" && part != "http")
    fail("part must be size, scale, clients or http")
  if (part != "scale") read_targets()
  split("B KiB MiB GiB TiB", unit)
}

function fail(why) {
  print "bench/report.awk: " why > "/dev/stderr"
  failed = 1
  exit 1
}

# The targets of this part, in the order of the file: tgt_FIELD[i] for i in 1..ntargets.
function read_targets(    line, f, n, got) {
  if (targets == "") fail("no targets file given")
  n = 0
  while ((got = getline line < targets) > 0) {
    n++
    if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
    if (split(line, f, "\t") != 9) fail(targets ":" n ": not 9 fields separated by tabs")
    if (f[2] != "target" && f[2] != "info") fail(targets ":" n ": weight " f[2] " is neither target nor info")
    if (f[3] !~ /^(rate|cpu|sendcpu|servercpu|spread|peak)$/) fail(targets ":" n ": unknown measure " f[3])
    if (f[3] == "servercpu" && f[1] == "size") fail(targets ":" n ": servercpu is for clients and http")
    if (f[6] != ">=" && f[6] != "<=" && f[6] != "<") fail(targets ":" n ": unknown op " f[6])
    if (f[7] !~ /^[0-9]+(\.[0-9]+)?$/) fail(targets ":" n ": the bound " f[7] " is not a number")
    if (f[1] != part) continue
    ntargets++
    tgt_weight[ntargets] = f[2]
    tgt_measure[ntargets] = f[3]
    tgt_row[ntargets] = f[4]
    tgt_anchor[ntargets] = f[5]
    tgt_op[ntargets] = f[6]
    tgt_bound[ntargets] = f[7] + 0
    tgt_at[ntargets] = f[8] == "-" ? "" : f[8]
    tgt_label[ntargets] = f[9]
  }
  if (got < 0) fail("cannot read " targets)
  close(targets)
}

function holds(m, op, bound) { return op == ">=" ? m >= bound : op == "<=" ? m <= bound : m < bound }

# The median of v[1..n], which it sorts in place (n is a handful of runs); sets lo and hi
# to the smallest and the largest value.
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

function mib(kib) { return sprintf("%.1f", kib / 1024) }

function human_size(b,    i) {
  for (i = 1; b >= 1024 && i < 5; i++) b /= 1024
  return sprintf(b == int(b) ? "%d %s" : "%.1f %s", b, unit[i])
}

# ---- the records ----

part == "size" && $1 == size {
  m = $3
  r = $2
  gib = $9 / 1073741824
  seen[m] = 1
  val["secs:" m, r] = $4
  val["rate:" m, r] = $9 / $4 / 1e6
  val["cpu_s:" m, r] = $5 / gib
  val["cpu_r:" m, r] = $6 / gib
  val["cpu:" m, r] = ($5 + $6) / gib
  if ($7 > peak_s[m]) peak_s[m] = $7
  if ($8 > peak_r[m]) peak_r[m] = $8
}

part == "scale" && $3 ~ /^ours_/ { n = ++scale_count[$1, $3]; scale_secs[$1, $3, n] = $4 }

(part == "clients" || part == "http") && $4 == "client" {
  n = ++times[$1, $2, $3]
  secs[$1, $2, $3, n] = $5
  if (NF >= 6 && $6 > last_login[$1, $2, $3]) last_login[$1, $2, $3] = $6
}
(part == "clients" || part == "http") && $4 == "wall" { wall[$1, $2, $3] = $5; seen[$3] = 1 }
(part == "clients" || part == "http") && $4 == "cpu" { cpu_c[$1, $2, $3] = $5; cpu_s[$1, $2, $3] = $6 }
part == "clients" && $4 == "rss" {
  k = substr($3, 1, index($3, "_") - 1)
  if ($5 > rss[$1, k]) rss[$1, k] = $5
}

END {
  if (failed) exit 1
  if (part == "size") size_report()
  else if (part == "scale") scale_report()
  else if (part == "clients") clients_report()
  else http_report()
}

# ---- one size ----

# Per run: a over b in throughput, in CPU per byte, and in the sending side's CPU.
function pair(a, b,    r) {
  for (r = 1; r <= runs; r++) {
    if (!(("rate:" a, r) in val) || !(("rate:" b, r) in val)) continue
    val["ratio:" a ":" b, r] = val["rate:" a, r] / val["rate:" b, r]
    if (val["cpu:" b, r] > 0) val["cpuratio:" a ":" b, r] = val["cpu:" a, r] / val["cpu:" b, r]
    if (val["cpu_s:" b, r] > 0) val["cpusend:" a ":" b, r] = val["cpu_s:" a, r] / val["cpu_s:" b, r]
  }
}

function row(m, label,    cpu, rss) {
  if (!(m in seen)) return
  stat("cpu_r:" m)
  if (count && hi == 0) {
    cpu = sprintf("%.2f", stat("cpu:" m))
    rss = mib(peak_s[m] > peak_r[m] ? peak_s[m] : peak_r[m])
  } else {
    cpu = sprintf("%.2f + %.2f = %.2f", stat("cpu_s:" m), stat("cpu_r:" m), stat("cpu:" m))
    rss = mib(peak_s[m]) " / " mib(peak_r[m])
  }
  printf "| %s | %s | %s | %s | %s |\n", label, spread("secs:" m, "%.4f"), spread("rate:" m, "%.0f"), cpu, rss
}

function ratio_cell(a, b) { return spread("ratio:" a ":" b, "%.2f") }

# One row of a over b: throughput and CPU per GiB, when both were measured.
function pair_row(a, b, label) {
  if ((a in seen) && (b in seen))
    printf "| %s | %s | %s |\n", label, ratio_cell(a, b), spread("cpuratio:" a ":" b, "%.2f")
}

function ratio_row(a, label, raw, sf) {
  if (!(a in seen)) return
  printf "| %s | %s | %s | %s | %s |\n", label, ratio_cell(a, raw), ratio_cell(a, sf),
    ratio_cell(a, "slow_file"), spread("cpuratio:" a ":" raw, "%.2f")
}

# The peaks of our server and our client over every transfer of the plain and the
# extended protocol, each side's own.
function service_peaks(    kinds, k, p) {
  server_peak = client_peak = 0
  split("ours ext", kinds, " ")
  for (k = 1; k <= 2; k++) {
    p = kinds[k]
    if (peak_s[p "_down_file"] > server_peak) server_peak = peak_s[p "_down_file"]
    if (peak_s[p "_down_null"] > server_peak) server_peak = peak_s[p "_down_null"]
    if (peak_r[p "_up_file"] > server_peak) server_peak = peak_r[p "_up_file"]
    if (peak_r[p "_down_file"] > client_peak) client_peak = peak_r[p "_down_file"]
    if (peak_r[p "_down_null"] > client_peak) client_peak = peak_r[p "_down_null"]
    if (peak_s[p "_up_file"] > client_peak) client_peak = peak_s[p "_up_file"]
  }
}

function size_target(i,    key, m, ok, label) {
  label = tgt_label[i]
  if (tgt_measure[i] == "peak") {
    service_peaks()
    if (!server_peak) {
      printf "- SKIP %s: not measured\n", label
      return
    }
    ok = holds(server_peak / 1024, tgt_op[i], tgt_bound[i]) && holds(client_peak / 1024, tgt_op[i], tgt_bound[i])
    printf "- %s %s: server %s, client %s (target %s %s each)\n", ok ? "PASS" : "MISS", label,
      mib(server_peak), mib(client_peak), tgt_op[i], tgt_bound[i]
    return
  }
  key = tgt_measure[i] == "rate" ? "ratio" : tgt_measure[i] == "cpu" ? "cpuratio" : "cpusend"
  key = key ":" tgt_row[i] ":" tgt_anchor[i]
  m = stat(key)
  if (!count) {
    printf "- SKIP %s: not measured\n", label
    return
  }
  ok = holds(m, tgt_op[i], tgt_bound[i])
  printf "- %s %s: %.2fx [%.2f-%.2f] (target %s %.2fx)\n", ok ? "PASS" : "MISS", label, m, lo, hi,
    tgt_op[i], tgt_bound[i]
}

function size_report(    r, h, how, i) {
  printf "\n### %s random file, %d run%s, loopback\n\n", human, runs, (runs > 1 ? "s" : "")
  print "Medians of the runs with their range. MB/s is 10^6 bytes per second; CPU is seconds"
  print "per GiB moved, sender + receiver; peak RSS (MiB) is the peak of each side's process."
  print ""
  print "| method | seconds | MB/s | CPU s/GiB | peak RSS MiB |"
  print "|---|---|---|---|---|"
  row("ours_down_file", "fsrv download, server -> client -> file")
  row("ours_down_null", "fsrv download -> /dev/null (local symlink)")
  row("ours_up_file", "fsrv upload, client -> server -> file")
  row("ext_down_file", "fsrv extended: download -> file")
  row("ext_down_null", "fsrv extended: download -> /dev/null (local symlink)")
  row("ext_up_file", "fsrv extended: upload -> file")
  row("raw_file", "raw copy 64 KiB read/send -> recv/write -> file")
  row("raw_null", "raw copy 64 KiB -> /dev/null")
  row("sendfile_file", "sendfile -> 64 KiB recv/write -> file")
  row("sendfile_null", "sendfile -> 64 KiB recv -> /dev/null")
  row("slow_file", "50-byte path -> file (run on " slow ")")
  row("dd_file", "dd, 64 KiB blocks, file -> file in one process")
  row("scan", "end-marker check alone (one scan of the file, one thread)")
  row("tls_down_file", "fsrv over TLS: download -> file")
  row("tls_down_null", "fsrv over TLS: download -> /dev/null")
  row("tls_up_file", "fsrv over TLS: upload -> file")
  row("tlsext_down_file", "fsrv extended over TLS: download -> file")
  row("tlsext_down_null", "fsrv extended over TLS: download -> /dev/null")
  row("tlsext_up_file", "fsrv extended over TLS: upload -> file")
  row("tlsraw_file", "raw TLS copy (OpenSSL, 64 KiB reads) -> file")
  row("tlsraw_null", "raw TLS copy -> /dev/null")
  row("digest_mem", "SHA-256 alone, over memory (the digest's own rate)")
  row("digest_pass", "SHA-256 of the file, read ahead in a helper thread")
  row("write_none", "256 KiB writes -> file, no digest (a receive's writes)")
  row("write_inline", "the same writes, each piece digested in the writer's thread")
  row("write_readback", "the same writes, the file read back behind them and digested (helper thread)")
  row("extv_down_file", "fsrv extended, verified (SHA-256): download -> file")
  row("extv_up_file", "fsrv extended, verified (SHA-256): upload -> file")

  pair("ours_down_file", "raw_file"); pair("ours_down_file", "sendfile_file")
  pair("ours_down_file", "slow_file")
  pair("ours_down_null", "raw_null"); pair("ours_down_null", "sendfile_null")
  pair("ours_down_null", "slow_file"); pair("sendfile_null", "ours_down_null")
  pair("ours_up_file", "raw_file"); pair("ours_up_file", "sendfile_file")
  pair("ours_up_file", "slow_file")
  pair("tls_down_file", "tlsraw_file"); pair("tls_down_null", "tlsraw_null")
  pair("tls_up_file", "tlsraw_file")
  pair("ext_down_file", "raw_file"); pair("ext_down_file", "sendfile_file")
  pair("ext_down_file", "slow_file"); pair("ext_down_file", "ours_down_file")
  pair("ext_down_null", "raw_null"); pair("ext_down_null", "sendfile_null")
  pair("ext_down_null", "slow_file"); pair("ext_down_null", "ours_down_null")
  pair("ext_up_file", "raw_file"); pair("ext_up_file", "sendfile_file")
  pair("ext_up_file", "slow_file"); pair("ext_up_file", "ours_up_file")
  pair("tlsext_down_file", "tlsraw_file"); pair("tlsext_down_null", "tlsraw_null")
  pair("tlsext_up_file", "tlsraw_file")
  pair("tlsext_down_file", "tls_down_file"); pair("tlsext_down_null", "tls_down_null")
  pair("tlsext_up_file", "tls_up_file")
  pair("extv_down_file", "ext_down_file"); pair("extv_up_file", "ext_up_file")
  pair("extv_down_file", "digest_mem"); pair("extv_up_file", "digest_mem")
  for (i = 1; i <= ntargets; i++) pair(tgt_row[i], tgt_anchor[i])
  for (r = 1; r <= runs; r++) {
    for (h = 1; h <= 2; h++) {
      how = h == 1 ? "down" : "up"
      if ((("cpu:extv_" how "_file"), r) in val && (("cpu:ext_" how "_file"), r) in val)
        val["addcpu:ext_" how, r] = val["cpu:extv_" how "_file", r] - val["cpu:ext_" how "_file", r]
    }
    if ((("secs:write_none"), r) in val) {
      for (h = 1; h <= 2; h++) {
        how = h == 1 ? "inline" : "readback"
        val["addwall:" how, r] = (val["secs:write_" how, r] - val["secs:write_none", r]) / (size / 1073741824)
        val["addcpu:" how, r] = val["cpu:write_" how, r] - val["cpu:write_none", r]
      }
    }
    if ((("cpu:scan"), r) in val && (("cpu_s:ours_down_null"), r) in val)
      val["scanshare", r] = 100 * val["cpu:scan", r] / val["cpu_s:ours_down_null", r]
  }

  print ""
  print "Our throughput over each anchor's, run by run (same sink; the 50-byte path writes a"
  print "file), and our CPU per GiB over the raw copy's:"
  print ""
  print "| fsrv | / raw 64 KiB copy | / sendfile | / 50-byte path | CPU / raw copy |"
  print "|---|---|---|---|---|"
  ratio_row("ours_down_file", "download -> file", "raw_file", "sendfile_file")
  ratio_row("ours_down_null", "download -> /dev/null", "raw_null", "sendfile_null")
  ratio_row("ours_up_file", "upload -> file", "raw_file", "sendfile_file")
  ratio_row("ext_down_file", "extended: download -> file", "raw_file", "sendfile_file")
  ratio_row("ext_down_null", "extended: download -> /dev/null", "raw_null", "sendfile_null")
  ratio_row("ext_up_file", "extended: upload -> file", "raw_file", "sendfile_file")

  if ("tls_down_file" in seen) {
    print ""
    print "Over TLS, our throughput and CPU per GiB over the raw TLS copy's, run by run"
    printf "(downloads: files %s):\n", tls_path
    print ""
    print "| fsrv over TLS | / raw TLS copy | CPU / raw TLS copy |"
    print "|---|---|---|"
    pair_row("tls_down_file", "tlsraw_file", "download -> file")
    pair_row("tls_down_null", "tlsraw_null", "download -> /dev/null")
    pair_row("tls_up_file", "tlsraw_file", "upload -> file")
    pair_row("tlsext_down_file", "tlsraw_file", "extended: download -> file")
    pair_row("tlsext_down_null", "tlsraw_null", "extended: download -> /dev/null")
    pair_row("tlsext_up_file", "tlsraw_file", "extended: upload -> file")
  }
  if ("ext_down_file" in seen) {
    print ""
    print "The extended protocol over the plain one, run by run (throughput, then CPU per GiB):"
    print ""
    print "| fsrv extended / plain | throughput | CPU |"
    print "|---|---|---|"
    pair_row("ext_down_file", "ours_down_file", "download -> file")
    pair_row("ext_down_null", "ours_down_null", "download -> /dev/null")
    pair_row("ext_up_file", "ours_up_file", "upload -> file")
    pair_row("tlsext_down_file", "tls_down_file", "over TLS: download -> file")
    pair_row("tlsext_down_null", "tls_down_null", "over TLS: download -> /dev/null")
    pair_row("tlsext_up_file", "tls_up_file", "over TLS: upload -> file")
  }
  print ""
  printf "End-marker check: %s s of CPU per GiB for a scan of the file, %s%% of the server's\n",
    spread("cpu:scan", "%.3f"), spread("scanshare", "%.0f")
  print "CPU in a download -> /dev/null; it runs beside the send (the first 4 MiB before \"<SUC>\"),"
  printf "so that download takes %s times as long as the sendfile anchor's.\n",
    spread("ratio:sendfile_null:ours_down_null", "%.2f")
  if ("digest_mem" in seen) {
    print ""
    printf "SHA-256: %s MB/s over memory, %s MB/s over the file read ahead. Beside a receive's\n",
      spread("rate:digest_mem", "%.0f"), spread("rate:digest_pass", "%.0f")
    printf "writes it adds %s s of wall time per GiB digested inline, %s s read back in a\n",
      spread("addwall:inline", "%.3f"), spread("addwall:readback", "%.3f")
    printf "helper thread, and %s against %s s of CPU per GiB.\n",
      spread("addcpu:inline", "%.3f"), spread("addcpu:readback", "%.3f")
  }
  if ("extv_down_file" in seen) {
    print ""
    print "Verified transfers (extended protocol, SHA-256 of the whole file computed beside the"
    print "transfer on both sides), throughput over the same transfer unverified and over the"
    print "digest's own rate, run by run, and the CPU the digest adds (seconds per GiB, both sides):"
    print ""
    print "| verified | / unverified | / SHA-256 alone | added CPU s/GiB |"
    print "|---|---|---|---|"
    printf "| download -> file | %s | %s | %s |\n", ratio_cell("extv_down_file", "ext_down_file"),
      ratio_cell("extv_down_file", "digest_mem"), spread("addcpu:ext_down", "%.2f")
    printf "| upload -> file | %s | %s | %s |\n", ratio_cell("extv_up_file", "ext_up_file"),
      ratio_cell("extv_up_file", "digest_mem"), spread("addcpu:ext_up", "%.2f")
  }
  print ""
  print "Targets (bench/targets.tsv; medians of the per-run ratios with their range):"
  print ""
  for (i = 1; i <= ntargets; i++) size_target(i)
}

# ---- the scale run ----

function scale_report(    got, line, f, sizes, order, server, client, methods, label, s, k, m, n, i, v, t, sz) {
  if (peaks == "") fail("no peaks file given")
  while ((got = getline line < peaks) > 0) {
    split(line, f, " ")
    order[++sizes] = f[1]
    server[f[1]] = f[2]
    client[f[1]] = f[3]
  }
  if (got < 0) fail("cannot read " peaks)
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
    sz = order[s]
    for (k = 1; k <= 3; k++) {
      m = methods[k]
      n = scale_count[sz, m]
      if (!n) continue
      delete v
      for (i = 1; i <= n; i++) v[i] = scale_secs[sz, m, i]
      t = median(v, n)
      printf "| %s | %s | %.4f | %.0f | %.3f | %.1f | %.1f |\n", human_size(sz), label[m], t,
        sz / t / 1e6, t * 1073741824 / sz, server[sz] / 1024, client[sz] / 1024
    }
  }
}

# ---- many clients ----

# Per run of method m at c clients: aggregate rate, median and worst completion.
function figures(c, m,    r, n, i, v) {
  for (r = 1; r <= runs; r++) {
    if (!((c, r, m) in wall)) continue
    n = times[c, r, m]
    for (i = 1; i <= n; i++) v[i] = secs[c, r, m, i]
    val[c ":med:" m, r] = median(v, n)
    val[c ":worst:" m, r] = hi
    val[c ":rate:" m, r] = c * bytes / wall[c, r, m] / 1e6
    val[c ":gibs:" m, r] = c * bytes / wall[c, r, m] / 1073741824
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

# Per run, the server's CPU per GiB of a over b's.
function server_cpu_ratio(c, a, b,    r) {
  for (r = 1; r <= runs; r++)
    if (((c ":cpus:" a, r) in val) && ((c ":cpus:" b, r) in val) && val[c ":cpus:" b, r] > 0)
      val[c ":servercpu:" a ":" b, r] = val[c ":cpus:" a, r] / val[c ":cpus:" b, r]
}

function times_cell(c, m,    med) {
  med = stat(c ":med:" m)
  if (!count) return "n/a"
  return sprintf("%.3f / %.3f", med, stat(c ":worst:" m))
}

# "4,16,64" as "4, 16 and 64".
function join_list(where,    w, n, i, t) {
  n = split(where, w, ",")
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

# The server's largest session against the bound, plain / extended at every count.
function session_target(i,    k, c, p, m, ok, cells) {
  ok = 1
  cells = ""
  for (k = 1; k <= counts; k++) {
    c = order[k]
    for (p = 1; p <= 2; p++) {
      m = p == 1 ? "ours" : "ext"
      if ((c, m) in rss && !holds(rss[c, m] / 1024, tgt_op[i], tgt_bound[i])) ok = 0
    }
    if ((c, "ours") in rss || (c, "ext") in rss)
      cells = cells sprintf("%s N=%d %s / %s", cells == "" ? "" : ",", c, rss_cell(c, "ours"), rss_cell(c, "ext"))
  }
  if (cells == "") printf "- SKIP %s: not measured\n", tgt_label[i]
  else printf "- %s %s (target %s %s):%s\n", ok ? "PASS" : "MISS", tgt_label[i], tgt_op[i], tgt_bound[i], cells
}

# The client counts target i judges, as judged[c]: those its "at" names, or every count
# when it names none of those measured. Returns how many it names (0: every count).
function judged_counts(i, judged,    w, wn, k, j, c, any) {
  wn = split(tgt_at[i], w, ",")
  any = 0
  for (k = 1; k <= counts; k++) {
    c = order[k]
    judged[c] = wn == 0
    for (j = 1; j <= wn; j++) if (w[j] == c) judged[c] = 1
    if (judged[c]) any = 1
  }
  if (any) return wn
  for (k = 1; k <= counts; k++) judged[order[k]] = 1
  return 0
}

# The figure of the runs target i judges: its ratio, or its own measure of its row.
function target_figure(i) {
  if (tgt_measure[i] == "rate") return "ratio:" tgt_row[i] ":" tgt_anchor[i]
  if (tgt_measure[i] == "servercpu") return "servercpu:" tgt_row[i] ":" tgt_anchor[i]
  return tgt_measure[i] ":" tgt_row[i]
}

# Why target i was not measured in the HTTP run, or "" when it was.
function http_missing(i,    k, m, p) {
  for (k = 1; k <= 2; k++) {
    m = k == 1 ? tgt_row[i] : tgt_anchor[i]
    if (m == "-" || (m in seen)) continue
    if (m ~ /^tls/ && why_tls != "") return why_tls
    p = m ~ /nginx_/ ? why_nginx : why_ours
    return p != "" ? p : "not measured"
  }
  return ""
}

# One target over the client counts: PASS when it holds at each one judged (every count,
# or those its "at" names, when it names any that were measured); the others are shown in
# brackets.
function clients_target(i,    name, where, k, c, m, ok, any, cells, judged, wn, cell, why) {
  if (tgt_measure[i] == "peak") {
    session_target(i)
    return
  }
  if (part == "clients" && tgt_anchor[i] ~ /^ftp_/ && !(tgt_anchor[i] in seen)) {
    printf "- SKIP %s: vsftpd or curl not installed\n", tgt_label[i]
    return
  }
  if (part == "http" && (why = http_missing(i)) != "") {
    printf "- SKIP %s: %s\n", tgt_label[i], why
    return
  }
  name = target_figure(i)
  where = tgt_at[i]
  wn = judged_counts(i, judged)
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
      if (!holds(m, tgt_op[i], tgt_bound[i])) ok = 0
    } else {
      cell = "(" cell ")"
    }
    cells = cells (cells == "" ? " " : ", ") cell
  }
  if (!any) printf "- SKIP %s: not measured\n", tgt_label[i]
  else printf "- %s %s (target %s %.2f%s):%s\n", ok ? "PASS" : "MISS", tgt_label[i], tgt_op[i], tgt_bound[i],
    wn ? " at N=" join_list(where) : " at every N", cells
}

function clients_report(    nk, kinds, what, k, j, c, q, i) {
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
      ratio(c, "ext_" q, "ftp_" q)
    }
    for (i = 1; i <= ntargets; i++) {
      if (tgt_measure[i] == "rate") ratio(c, tgt_row[i], tgt_anchor[i])
      if (tgt_measure[i] == "servercpu") server_cpu_ratio(c, tgt_row[i], tgt_anchor[i])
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
  print "Targets (bench/targets.tsv; medians of the per-run figures):"
  print ""
  for (i = 1; i <= ntargets; i++) if (tgt_weight[i] == "target") clients_target(i)
  print ""
  print "Informational:"
  print ""
  for (i = 1; i <= ntargets; i++) if (tgt_weight[i] == "info") clients_target(i)
}

# ---- HTTP ----

# The figure of a over b at c clients (measure rate or servercpu), with the verdict of
# the target that names them beside it when it judges c.
function goal_cell(c, measure, a, b,    key, m, i, t, judged, text) {
  key = (measure == "rate" ? "ratio:" : "servercpu:") a ":" b
  m = stat(c ":" key)
  if (!count) return "n/a"
  text = sprintf("%.2f [%.2f-%.2f]", m, lo, hi)
  t = 0
  for (i = 1; i <= ntargets; i++)
    if (tgt_measure[i] == measure && tgt_row[i] == a && tgt_anchor[i] == b) t = i
  if (!t) return text
  judged_counts(t, judged)
  if (!judged[c])
    return text sprintf(" (goal %s %.2f, judged at N=%s)", tgt_op[t], tgt_bound[t], join_list(tgt_at[t]))
  return text sprintf(" %s (goal %s %.2f)", holds(m, tgt_op[t], tgt_bound[t]) ? "PASS" : "MISS", tgt_op[t],
    tgt_bound[t])
}

function http_report(    nk, kinds, what, modes, title, why, p, mode, k, j, c, q, a, b, i) {
  counts = split(list, order, " ")
  nk = split("null file up", kinds, " ")
  what["null"] = "download -> /dev/null"
  what["file"] = "download -> file"
  what["up"] = "upload (PUT) -> file"
  modes[1] = ""
  modes[2] = "tls"
  title[""] = "Plain HTTP"
  title["tls"] = "HTTPS (the same certificate on both)"
  for (p = 1; p <= 2; p++)
    for (k = 1; k <= counts; k++)
      for (j = 1; j <= nk; j++) {
        c = order[k]
        a = modes[p] "ours_" kinds[j]
        b = modes[p] "nginx_" kinds[j]
        figures(c, a); figures(c, b); ratio(c, a, b); server_cpu_ratio(c, a, b)
      }
  for (k = 1; k <= counts; k++)
    for (i = 1; i <= ntargets; i++) {
      if (tgt_measure[i] == "rate") ratio(order[k], tgt_row[i], tgt_anchor[i])
      if (tgt_measure[i] == "servercpu") server_cpu_ratio(order[k], tgt_row[i], tgt_anchor[i])
    }
  printf "\n### HTTP: curl clients at once against our HTTP port and against nginx, each with its own %s file\n\n", human
  print "Medians of the runs with their range. GiB/s is 2^30 bytes per second, all clients together,"
  print "from the common start to the last client's end. Server CPU is seconds per GiB moved, of"
  print "every process of the server's (ours: the listener, its sessions and its login checker;"
  print "nginx: its master and its workers), from /proc. Beside each ratio, the goal of"
  print "bench/targets.tsv and whether the row meets it."
  for (p = 1; p <= 2; p++) {
    mode = modes[p]
    printf "\n#### %s\n\n", title[mode]
    why = mode == "tls" && why_tls != "" ? why_tls : ""
    if (why == "" && !((mode "ours_null") in seen) && !((mode "nginx_null") in seen)) why = "not measured"
    if (why != "") {
      printf "Not measured: %s.\n", why
      continue
    }
    if (!((mode "ours_null") in seen) && why_ours != "") printf "fsrv not measured: %s.\n\n", why_ours
    if (!((mode "nginx_null") in seen) && why_nginx != "") printf "nginx not measured: %s.\n\n", why_nginx
    print "| each client | N | fsrv GiB/s | nginx GiB/s | fsrv / nginx | server CPU s/GiB, fsrv | nginx | fsrv / nginx |"
    print "|---|---|---|---|---|---|---|---|"
    for (j = 1; j <= nk; j++) {
      q = kinds[j]
      a = mode "ours_" q
      b = mode "nginx_" q
      for (k = 1; k <= counts; k++) {
        c = order[k]
        printf "| %s | %d | %s | %s | %s | %s | %s | %s |\n", what[q], c, spread(c ":gibs:" a, "%.2f"),
          spread(c ":gibs:" b, "%.2f"), goal_cell(c, "rate", a, b), spread(c ":cpus:" a, "%.2f"),
          spread(c ":cpus:" b, "%.2f"), goal_cell(c, "servercpu", a, b)
      }
    }
  }
  print ""
  print "Targets (bench/targets.tsv; medians of the per-run figures):"
  print ""
  for (i = 1; i <= ntargets; i++) if (tgt_weight[i] == "target") clients_target(i)
}
