# The layering check behind check_layering.sh; plain POSIX awk (mawk too).
#
# Input: the manifest written by quorvane_write_layering; `list` names a file
# with the paths to check, relative to the repository root; `layers` the
# table of layers (cmake/layers.txt).
#
# A path belongs to the deepest package folder that holds it. A .cc file is
# checked against the targets that compile it; a header against the targets
# of its package: the non-test ones, or all of them for a test header
# (*_test.h, *_test_util.h). Files outside src/ that no target compiles may
# include what the programs of their folder may.
#
# Besides, no file under src/ may include a package of a higher layer than
# its own, declared or not; tests may include test support of any layer.

function package_of(path,    d) {
  d = path
  while (d ~ /\//) {
    sub(/\/[^\/]*$/, "", d)
    if (d in is_package) return d
  }
  return ""
}

function dir_of(path,    d) {
  d = path
  sub(/\/[^\/]*$/, "", d)
  return d
}

function lib_name(pkg,    n) {
  n = pkg
  sub(/^src\//, "", n)
  gsub(/\//, "_", n)
  return "quorvane_" n
}

function fail(msg) {
  print msg
  errors++
}

$1 == "package" { is_package[$2] = 1; next }
$1 == "target" {
  t = $2
  role[t] = $3
  pkg_of[t] = $4
  allows[t] = " "
  for (i = 6; i <= NF; i++) allows[t] = allows[t] $i " "
  next
}
$1 == "file" {
  f = $3
  owners[f] = owners[f] " " $2
  program_file[$2] = f
  next
}

function read_layers(    line, n, i, w, lay) {
  while ((getline line < layers) > 0) {
    sub(/#.*/, "", line)
    n = split(line, w, " ")
    if (n == 0) continue
    if (w[1] == "test") {
      for (i = 2; i <= n; i++) test_support[w[i]] = 1
      continue
    }
    if (w[1] !~ /^[0-9]+$/) {
      fail(layers ": not a layer: " line)
      continue
    }
    lay = w[1] + 0
    for (i = 2; i <= n; i++) {
      if (w[i] in layer_of) fail(layers ": " w[i] " has two layers")
      layer_of[w[i]] = lay
    }
  }
  close(layers)
  for (p in is_package)
    if (!(p in layer_of)) fail(p ": has no layer in " layers)
  for (p in layer_of)
    if (!(p in is_package)) fail(layers ": " p " is no package")
}

END {
  read_layers()

  # What each package and each folder of programs allows, by role.
  for (t in role) {
    if (role[t] == "program") {
      d = dir_of(program_file[t])
      folder_allows[d] = folder_allows[d] allows[t]
      continue
    }
    p = pkg_of[t]
    test_allows[p] = test_allows[p] allows[t]
    if (role[t] != "test") {
      lib_allows[p] = lib_allows[p] allows[t]
      lib_target[p] = t
    }
  }

  checked = 0
  while ((getline f < list) > 0) {
    if (f == "") continue
    checked++
    pkg = package_of(f)
    if (f in owners) {
      n = split(owners[f], ts, " ")
      allowed = " " pkg " "
      who = ""
      for (i = 1; i <= n; i++) {
        allowed = allowed allows[ts[i]]
        who = who (who == "" ? "" : ", ") (role[ts[i]] == "program" ? f : ts[i])
      }
      hint_program = role[ts[1]] == "program"
      is_test = role[ts[1]] == "test"
    } else if (f ~ /^src\//) {
      if (pkg == "") {
        fail(f ": is in no package (a folder under src/ with a CMakeLists.txt)")
        continue
      }
      if (f ~ /\.cc$/) {
        fail(f ": no target of package " pkg " compiles it")
        continue
      }
      hint_program = 0
      is_test = f ~ /_test(_util)?\.h$/
      if (is_test) {
        allowed = " " pkg " " test_allows[pkg]
        who = "the targets of " pkg
      } else {
        allowed = " " pkg " " lib_allows[pkg]
        who = (pkg in lib_target) ? lib_target[pkg] : "package " pkg
      }
    } else {
      allowed = " " folder_allows[dir_of(f)]
      who = "the programs of " dir_of(f) "/"
      hint_program = 1
      is_test = 0
    }

    line_no = 0
    while ((getline line < f) > 0) {
      line_no++
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*["<]src\//) continue
      inc = line
      sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", inc)
      sub(/[">].*$/, "", inc)
      ipkg = package_of(inc)
      if (ipkg == "") {
        fail(f ":" line_no ": includes " inc ", which is in no package")
      } else if (index(allowed, " " ipkg " ") == 0) {
        fail(f ":" line_no ": includes " inc " of package " ipkg \
             ", not declared by " who ": add " lib_name(ipkg) \
             (hint_program ? " to its .deps file" : " to its DEPS"))
      } else if (pkg != "" && layer_of[ipkg] > layer_of[pkg] &&
                 !(is_test && (ipkg in test_support))) {
        fail(f ":" line_no ": includes " inc " of package " ipkg \
             " (layer " layer_of[ipkg] "), above " pkg " (layer " \
             layer_of[pkg] ")")
      }
    }
    close(f)
  }
  close(list)
  printf "layering: %d files checked, %d errors\n", checked, errors + 0
  exit errors > 0 ? 1 : 0
}
