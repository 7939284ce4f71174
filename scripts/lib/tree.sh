# Sourced by the packaging scripts.
# copy_tree <source tree> <destination>: the files git tracks or would track (new ones too), never
# build output; a tree without git is copied whole but for build/.
copy_tree() {
  local from=$1 to=$2
  mkdir -p "$to"
  if git -C "$from" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$from" ls-files -z --cached --others --exclude-standard |
      tar -C "$from" --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -C "$to" -xf -
  else
    tar -C "$from" --exclude=./build -cf - . | tar -C "$to" -xf -
  fi
}
