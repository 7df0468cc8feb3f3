# Medians and ratios of bench/run.sh's CSV files (results.csv, then phases.csv; -F,). Prints the
# table and writes summary.csv next to results.csv. Variables: scale, runs, slowrate (the slow disk's
# MiB/s).

function median(key,    n, i, j, v, tmp) {
    n = count[key]
    if (n == 0)
        return ""
    for (i = 1; i <= n; ++i)
        v[i] = values[key, i] + 0
    for (i = 2; i <= n; ++i) {
        tmp = v[i]
        for (j = i - 1; j >= 1 && v[j] > tmp; --j)
            v[j + 1] = v[j]
        v[j + 1] = tmp
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}

# One line and summary row of Kestrad's peak resident memory (! above 64 MiB).
function memoryLine(shape, metric, text,    rss) {
    rss = median(shape SUBSEP metric SUBSEP "ours")
    if (rss == "")
        return
    printf "%-9s %-40s %10.1f MiB%s\n", shape, text, rss / 1024, (rss > 65536 ? " !" : "")
    printf "%s,%s,%d,,\n", shape, metric, rss > summary
    ++memoryCount
}

function add(key, value) {
    if (!(key in count)) {
        count[key] = 0
        order[++keys] = key
    }
    values[key, ++count[key]] = value
}

FNR == 1 {
    ++file
    if (file == 1) {
        summary = FILENAME
        sub(/[^\/]*$/, "summary.csv", summary)
    }
    next
}
file == 1 {
    if ($2 == 0)
        info[$1, $3] = $5
    else
        add($1 SUBSEP $3 SUBSEP $4, $5)
    if (!($1 in seenShape)) {
        seenShape[$1] = 1
        shapes[++shapeCount] = $1
    }
    next
}
file == 2 {
    key = $1 SUBSEP $3 SUBSEP $4 SUBSEP $5
    if (!(key in phaseSeen)) {
        phaseSeen[key] = 1
        phaseOrder[$1 SUBSEP $3 SUBSEP $4, ++phaseCount[$1 SUBSEP $3 SUBSEP $4]] = $5
    }
    add("phase" SUBSEP key, $6)
}

END {
    split("download extraction forced-update product-closed", metrics, " ")
    label["download"] = "package download + verification"
    label["extraction"] = "extraction"
    label["forced-update"] = "whole forced update"
    label["product-closed"] = "product closed"
    printf "Update path benchmark: scale %s, median of %s run(s), times in ms\n\n", scale, runs
    printf "%-9s %-40s %10s %10s %7s\n", "shape", "measurement", "ours", "baseline", "ratio"
    print "shape,metric,ours_ms,baseline_ms,ratio" > summary
    for (s = 1; s <= shapeCount; ++s) {
        shape = shapes[s]
        if ((shape, "package-bytes") in info)
            printf "%-9s %-40s %10.1f MiB\n", shape, "package size", info[shape, "package-bytes"] / 1048576
        for (m = 1; m <= 4; ++m) {
            metric = metrics[m]
            ours = median(shape SUBSEP metric SUBSEP "ours")
            base = median(shape SUBSEP metric SUBSEP "baseline")
            if (ours != "" && base == "" && shape == "userfiles") {
                printf "%-9s %-40s %10d %10s\n", shape, label[metric], ours, "-"
                continue
            }
            if (ours == "" || base == "")
                continue
            ratio = base > 0 ? ours / base : 0
            flag = ratio > 1.5 ? " *" : ""
            printf "%-9s %-40s %10d %10d %7.2f%s\n", shape, label[metric], ours, base, ratio, flag
            printf "%s,%s,%d,%d,%.3f\n", shape, metric, ours, base, ratio > summary
            if (ratio > 1.5)
                slow[++slowCount] = shape SUBSEP metric
        }
        memoryLine(shape, "peak-rss-kib", "Kestrad peak resident memory")
        memoryLine(shape, "peak-rss-kib-slow-disk", "Kestrad peak resident memory, slow disk")
        download = median(shape SUBSEP "slow-disk-download" SUBSEP "ours")
        if (download != "") {
            least = info[shape, "package-bytes"] / (slowrate * 1048576) * 1000
            printf "%-9s %-40s %10d ms (the rate alone: %d ms)\n", shape, "package download, slow disk", download, least
            printf "%s,slow-disk-download,%d,,\n", shape, download > summary
            ++slowDiskCount
        }
        for (k = 1; k <= keys; ++k) {
            split(order[k], part, SUBSEP)
            if (part[1] != shape || part[3] != "ours" || index(part[2], "service-stop@") != 1)
                continue
            stop = median(order[k])
            printf "%-9s %-40s %10d ms%s\n", shape, "service stop at " substr(part[2], 14), stop, (stop > 2000 ? " !" : "")
            printf "%s,%s,%d,,\n", shape, part[2], stop > summary
            ++stopCount
        }
    }
    printf "\nwhole forced update: one-shot Kestrad from start to exit, against baseline-update.sh (curl, sha256sum,\n"
    printf "  bsdtar -x, close, mv to a backup, cp -a, user data back, clean-up). product closed: from the product's\n"
    printf "  own close time to the moment the installation holds every expected file.\n"
    if ("userfiles" in seenShape)
        printf "userfiles: the baseline of the whole forced update is `cp -a` of the 200,000 user files the update\n  carried over, on the same volume, right after it.\n"
    if (memoryCount > 0)
        printf "Kestrad peak resident memory: the largest resident set of Kestrad and the programs it ran (! above\n  64 MiB).\n"
    if (slowDiskCount > 0)
        printf "slow disk: another forced update with Kestrad's writes of the package held to %s MiB/s by\n  bench/slowdisk.c (preloaded; nothing else slowed); download: from \"download started\" to \"download\n  finished\" in the updater log, against the time the rate alone takes.\n", slowrate
    if (stopCount > 0)
        printf "service stop at X: the machine-wide service's run stopped once it logs step X; time from the stop\n  request to STOPPED (! above 2 s).\n"
    if (slowCount > 0) {
        printf "\n* ratio above 1.5; median phase times (ms) of those measurements:\n"
        for (i = 1; i <= slowCount; ++i) {
            split(slow[i], part, SUBSEP)
            for (side = 1; side <= 2; ++side) {
                name = side == 1 ? "ours" : "baseline"
                key = part[1] SUBSEP part[2] SUBSEP name
                line = ""
                for (p = 1; p <= phaseCount[key]; ++p) {
                    phase = phaseOrder[key, p]
                    line = line sprintf(" %s=%d", phase, median("phase" SUBSEP key SUBSEP phase))
                }
                printf "  %-9s %-15s %-8s%s\n", part[1], part[2], name, line == "" ? " (no phases)" : line
            }
        }
    }
}
