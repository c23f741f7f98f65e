# vexm.bash - bash completion for vexm, vexmcat and unvexm.
# Source it, or install it as share/bash-completion/completions/vexm with
# links vexmcat and unvexm to it there: bash loads a command's completion by
# the command's name.

_vexm_files() {  # PREFIX CUR [SUFFIX]: sets COMPREPLY to the names that
                 # complete CUR, each after PREFIX; with SUFFIX only
                 # directories and the files that end in it
  local prefix=$1 cur=$2 suffix=${3-} name
  COMPREPLY=()
  compopt -o filenames 2>/dev/null
  while IFS= read -r name; do
    if [[ -z $suffix || -d $name || $name == *"$suffix" ]]; then
      COMPREPLY+=("$prefix$name")
    fi
  done < <(compgen -f -- "$cur")
}

_vexm() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=''
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local shorts="-z -d -t -l -c -o -S -k -f -r -0 -1 -2 -3 -4 -5 -6 -7 -8 -b -e -i -T -q -v -h -V"
  local longs="--compress --decompress --test --list --stdout --output= --suffix= --keep --rm
    --force --recursive --stream --fast --best --threads= --quiet --verbose --help --version"
  COMPREPLY=()

  # vexmcat and unvexm restore: they have no format's commands, and read
  # vexm files whatever the options.
  local command=${COMP_WORDS[0]##*/} mode=any
  [[ $command == vexmcat || $command == unvexm ]] && mode=packed

  # The format's own commands: vexm e INFILE OUTFILE [-N], vexm d INFILE OUTFILE.
  local first=${COMP_WORDS[1]-}
  [[ $mode == packed ]] && first=-
  if ((COMP_CWORD == 1)) && [[ $mode != packed || $cur == -* ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$shorts $longs --" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "e d $shorts $longs --" -- "$cur")
    fi
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
  fi
  # An existing name is always a FILE of the everyday interface, but for e
  # and d, which stay commands; where a file named e or d exists too, the
  # command runs only if its output does not exist yet (./e is the file).
  if [[ $first == [ed] || ($first == [ed]* && ! -e $first && ! -L $first) ]]; then
    case $COMP_CWORD in
      2) if [[ $first == d* ]]; then
           _vexm_files "" "$cur" .vx
         else
           _vexm_files "" "$cur"
         fi ;;
      3) _vexm_files "" "$cur" ;;
      4) [[ $first == e* ]] && mapfile -t COMPREPLY < <(compgen -W "-0 -1 -2 -3 -4 -5 -6 -7 -8" -- "$cur") ;;
    esac
    return 0
  fi

  # Bash splits --name=value at the '=': the option is the word before it.
  local option='' prefix=''
  if [[ $cur == = ]]; then
    option=$prev cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
  else
    case $prev in
      -o | --output | -S | --suffix | -T | --threads | -b | -e | -i) option=$prev ;;
      -*[oSTbei])
        # The last letter of a group such as -do takes the next argument,
        # unless a letter before it already took the rest of the group.
        [[ $prev != --* && ${prev:1:${#prev}-2} != *[oSTbei]* ]] && option=-${prev: -1} ;;
    esac
  fi
  case $option in
    -o | --output) _vexm_files "$prefix" "$cur"; return 0 ;;
    -b | -e) mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4 5 6 7 8" -- "$cur"); return 0 ;;
    -S | --suffix | -T | --threads | -i) return 0 ;;
  esac

  # What the words so far ask for: the mode, the suffix, the end of options.
  local i word suffix=.vx ended='' j letter
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ -n $ended ]] && continue
    case $word in
      --) ended=1 ;;
      --compress) [[ $command == vexm ]] && mode=any ;;
      --decompress | --test | --list) mode=packed ;;
      --suffix)
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
          suffix=${COMP_WORDS[i + 2]-}; ((i += 2))
        else
          suffix=${COMP_WORDS[i + 1]-}; ((i += 1))
        fi ;;
      --suffix=?*) suffix=${word#*=} ;;
      --output | --threads)
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then ((i += 2)); else ((i += 1)); fi ;;
      --*) ;;
      -?*)
        for ((j = 1; j < ${#word}; j++)); do
          letter=${word:j:1}
          case $letter in
            z) [[ $command == vexm ]] && mode=any ;;
            [dtl]) mode=packed ;;
            [oSTbei])
              if ((j + 1 < ${#word})); then
                [[ $letter == S ]] && suffix=${word:j+1}
              else
                [[ $letter == S ]] && suffix=${COMP_WORDS[i + 1]-}
                ((i += 1))
              fi
              break ;;
          esac
        done ;;
    esac
  done

  if [[ -z $ended && $cur == -* ]]; then
    if [[ $cur == --* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$longs" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$shorts $longs" -- "$cur")
    fi
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
  fi
  if [[ $mode == packed ]]; then
    _vexm_files "" "$cur" "$suffix"
  else
    _vexm_files "" "$cur"
  fi
  return 0
}

complete -F _vexm vexm vexmcat unvexm
