#!/bin/bash
# The layers of the tree, lowest first: base, platform, framework, config, src. A file may include
# headers of its own layer and of the layers below it, never of one above; inside src, the portal
# client (src/zavuzu) and the mail (src/email) include nothing of each other. Prints every include
# that breaks this and fails when there is one.
set -euo pipefail
root=${1:?usage: layers_test.sh SOURCE-ROOT}
cd "$root"

rank() {
  case $1 in
    base) echo 0 ;; platform) echo 1 ;; framework) echo 2 ;; config) echo 3 ;; src) echo 4 ;; *) echo -1 ;;
  esac
}

faults=0
for layer in base platform framework config src; do
  [ -d "$layer" ] || continue
  own=$(rank "$layer")
  while IFS= read -r hit; do
    file=${hit%%:*}
    header=$(sed -E 's/^[^"]*"([^"]*)".*$/\1/' <<<"${hit#*:*:}")
    top=${header%%/*}
    theirs=$(rank "$top")
    if [ "$theirs" -gt "$own" ]; then
      echo "$file includes $header, of the higher layer $top"
      faults=$((faults + 1))
    fi
    for pair in "src/zavuzu src/email" "src/email src/zavuzu"; do
      set -- $pair
      if [[ $file == "$1"/* && $header == "$2"/* ]]; then
        echo "$file includes $header: $1 and $2 stand side by side"
        faults=$((faults + 1))
      fi
    done
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$layer" || true)
done

if [ "$faults" -gt 0 ]; then
  echo "$faults include(s) break the order of the layers"
  exit 1
fi
echo "every include stays in its layer or below"
