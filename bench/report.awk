# The tables of one size from the records of bench/run
# (size round method seconds cpu_sender cpu_receiver peak_kib_sender peak_kib_receiver bytes):
# medians of the runs with their range, our ratio to every anchor taken run by run, and
# the targets. Variables: size, runs, slow (the 50-byte path's size as text). Needs
# median.awk and runs.awk before it.

# Our ratios over the raw copy into a file in the last run before the end-marker check
# went beside the send (the README's figures then): the bar for "unchanged or better",
# less 5 % for the noise between runs.
BEGIN { before["ours_down_file"] = 1.02; before["ours_up_file"] = 0.95 }

function mib(kib) { return sprintf("%.1f", kib / 1024) }

# Per run: a over b in throughput, and in CPU per byte.
function pair(a, b,    r) {
  for (r = 1; r <= runs; r++) {
    if (!(("rate:" a, r) in val) || !(("rate:" b, r) in val)) continue
    val["ratio:" a ":" b, r] = val["rate:" a, r] / val["rate:" b, r]
    if (val["cpu:" b, r] > 0) val["cpuratio:" a ":" b, r] = val["cpu:" a, r] / val["cpu:" b, r]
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

function ext_row(a, b, label) {
  if ((a in seen) && (b in seen))
    printf "| %s | %s | %s |\n", label, ratio_cell(a, b), spread("cpuratio:" a ":" b, "%.2f")
}

function ratio_cell(a, b) { return spread("ratio:" a ":" b, "%.2f") }

function ratio_row(a, label, raw, sf) {
  if (!(a in seen)) return
  printf "| %s | %s | %s | %s | %s |\n", label, ratio_cell(a, raw), ratio_cell(a, sf),
    ratio_cell(a, "slow_file"), spread("cpuratio:" a ":" raw, "%.2f")
}

# One target line: the median of the per-run ratios against a bound.
function target(key, label, op, bound,    m, ok) {
  m = stat(key)
  if (!count) {
    printf "- SKIP %s: not measured\n", label
    return
  }
  ok = op == ">=" ? m >= bound : m <= bound
  printf "- %s %s: %.2fx (target %s %.2fx)\n", ok ? "PASS" : "MISS", label, m, op, bound
}

$1 == size {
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

END {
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
    if ((("cpu_s:ours_down_null"), r) in val && val["cpu_s:sendfile_null", r] > 0)
      val["cpusend:ours_down_null:sendfile_null", r] = \
        val["cpu_s:ours_down_null", r] / val["cpu_s:sendfile_null", r]
    if ((("cpu_s:ext_down_null"), r) in val && val["cpu_s:sendfile_null", r] > 0)
      val["cpusend:ext_down_null:sendfile_null", r] = \
        val["cpu_s:ext_down_null", r] / val["cpu_s:sendfile_null", r]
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
    printf "| download -> file | %s | %s |\n", ratio_cell("tls_down_file", "tlsraw_file"),
      spread("cpuratio:tls_down_file:tlsraw_file", "%.2f")
    printf "| download -> /dev/null | %s | %s |\n", ratio_cell("tls_down_null", "tlsraw_null"),
      spread("cpuratio:tls_down_null:tlsraw_null", "%.2f")
    printf "| upload -> file | %s | %s |\n", ratio_cell("tls_up_file", "tlsraw_file"),
      spread("cpuratio:tls_up_file:tlsraw_file", "%.2f")
    if ("tlsext_down_file" in seen) {
      printf "| extended: download -> file | %s | %s |\n", ratio_cell("tlsext_down_file", "tlsraw_file"),
        spread("cpuratio:tlsext_down_file:tlsraw_file", "%.2f")
      printf "| extended: download -> /dev/null | %s | %s |\n", ratio_cell("tlsext_down_null", "tlsraw_null"),
        spread("cpuratio:tlsext_down_null:tlsraw_null", "%.2f")
      printf "| extended: upload -> file | %s | %s |\n", ratio_cell("tlsext_up_file", "tlsraw_file"),
        spread("cpuratio:tlsext_up_file:tlsraw_file", "%.2f")
    }
  }
  if ("ext_down_file" in seen) {
    print ""
    print "The extended protocol over the plain one, run by run (throughput, then CPU per GiB):"
    print ""
    print "| fsrv extended / plain | throughput | CPU |"
    print "|---|---|---|"
    ext_row("ext_down_file", "ours_down_file", "download -> file")
    ext_row("ext_down_null", "ours_down_null", "download -> /dev/null")
    ext_row("ext_up_file", "ours_up_file", "upload -> file")
    ext_row("tlsext_down_file", "tls_down_file", "over TLS: download -> file")
    ext_row("tlsext_down_null", "tls_down_null", "over TLS: download -> /dev/null")
    ext_row("tlsext_up_file", "tls_up_file", "over TLS: upload -> file")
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
  print "Targets (medians of the per-run ratios; informational):"
  print ""
  target("ratio:ours_down_file:raw_file", "download -> file / raw copy -> file", ">=", 0.9)
  target("ratio:ours_down_null:raw_null", "download -> /dev/null / raw copy -> /dev/null", ">=", 0.9)
  target("ratio:ours_up_file:raw_file", "upload -> file / raw copy -> file", ">=", 0.9)
  target("ratio:ours_down_file:slow_file", "download -> file / 50-byte path", ">=", 50)
  target("ratio:ours_up_file:slow_file", "upload / 50-byte path", ">=", 50)
  target("cpuratio:ours_down_file:raw_file", "CPU of download -> file / raw copy", "<=", 1.2)
  target("cpuratio:ours_down_null:raw_null", "CPU of download -> /dev/null / raw copy", "<=", 1.2)
  target("cpuratio:ours_up_file:raw_file", "CPU of upload / raw copy", "<=", 1.2)
  target("ratio:ours_down_null:sendfile_null", "download -> /dev/null / sendfile -> /dev/null", ">=", 0.95)
  target("ratio:ours_down_file:raw_file", "download -> file / raw copy, unchanged or better", \
    ">=", before["ours_down_file"] * 0.95)
  target("ratio:ours_up_file:raw_file", "upload -> file / raw copy, unchanged or better", \
    ">=", before["ours_up_file"] * 0.95)
  target("cpusend:ours_down_null:sendfile_null", \
    "server CPU of download -> /dev/null / sendfile sender's", "<=", 1.1)
  if ("tls_down_file" in seen) {
    target("ratio:tls_down_file:tlsraw_file", "TLS download -> file / raw TLS copy", ">=", 0.9)
    target("ratio:tls_down_null:tlsraw_null", "TLS download -> /dev/null / raw TLS copy", ">=", 0.9)
    target("ratio:tls_up_file:tlsraw_file", "TLS upload / raw TLS copy", ">=", 0.9)
    target("cpuratio:tls_down_file:tlsraw_file", "CPU of TLS download -> file / raw TLS copy", "<=", 1.2)
    target("cpuratio:tls_down_null:tlsraw_null", "CPU of TLS download -> /dev/null / raw TLS copy", "<=", 1.2)
    target("cpuratio:tls_up_file:tlsraw_file", "CPU of TLS upload / raw TLS copy", "<=", 1.2)
  }
  if ("ext_down_file" in seen) {
    print ""
    print "Targets of the extended protocol (medians of the per-run ratios):"
    print ""
    target("ratio:ext_down_null:sendfile_null", "extended download -> /dev/null / sendfile -> /dev/null", \
      ">=", 0.95)
    target("cpusend:ext_down_null:sendfile_null", \
      "server CPU of extended download -> /dev/null / sendfile sender's", "<=", 1.2)
    target("ratio:ext_down_file:raw_file", "extended download -> file / raw copy -> file", ">=", 1.0)
    target("ratio:ext_up_file:raw_file", "extended upload -> file / raw copy -> file", ">=", 1.0)
  }
  if ("extv_down_file" in seen) {
    target("ratio:extv_down_file:ext_down_file", "verified download -> file / unverified", ">=", 0.8)
    target("ratio:extv_up_file:ext_up_file", "verified upload -> file / unverified", ">=", 0.8)
  }
  server = client = 0
  split("ours ext", kinds, " ")
  for (k in kinds) {
    p = kinds[k]
    if (peak_s[p "_down_file"] > server) server = peak_s[p "_down_file"]
    if (peak_s[p "_down_null"] > server) server = peak_s[p "_down_null"]
    if (peak_r[p "_up_file"] > server) server = peak_r[p "_up_file"]
    if (peak_r[p "_down_file"] > client) client = peak_r[p "_down_file"]
    if (peak_r[p "_down_null"] > client) client = peak_r[p "_down_null"]
    if (peak_s[p "_up_file"] > client) client = peak_s[p "_up_file"]
  }
  printf "- %s peak RSS: server %s MiB, client %s MiB (target < 8 MiB each)\n",
    server < 8192 && client < 8192 ? "PASS" : "MISS", mib(server), mib(client)
}
