# bash completion for parcelon-repair: the options, and the mail files of the folder being
# typed, each as its base name (MAIL for MAIL.DT or mail.dt), as the program takes them; after
# --restore, the backup folders (BASE.backup-YYYYMMDD-HHMMSS) and the folders that hold one.
# Names are inserted quoted for the shell ("sub\ dir/").
# Installed as /usr/share/bash-completion/completions/parcelon-repair.

_parcelon_repair_options='--check --repair --dump --backup --json --help --version
-h -V -n -q -j --quiet -v --verbose --max-findings --jobs --memory --fast --force --restore
-y --yes -p --preen -f --force-check --dry-run -w --wait --json-to --progress --no-progress -C --progress-fd
--backup-dir --keep --list-backups
--salvage --record-length --definitions --like'

# The word being completed as the shell will hand it to the program: backslashes and an
# opening quote taken off ("sub\ d" and "'sub d" are "sub d").
_parcelon_repair_unquote()
{
    local w=$1
    [[ $w == \'* || $w == \"* ]] && w=${w:1}
    printf '%s' "${w//\\/}"
}

# Adds one name to COMPREPLY, quoted for the shell.
_parcelon_repair_add()
{
    local quoted
    printf -v quoted '%q' "$1"
    # A leading ~/ stays as typed, so that the shell still expands it.
    [[ $1 == '~/'* ]] && quoted="~/${quoted#\\~/}"
    COMPREPLY+=("$quoted")
}

# True when the folder $1 is a backup that --backup made.
_parcelon_repair_is_backup()
{
    [[ ${1##*/} =~ \.backup-[0-9]{8}-[0-9]{6}(-[0-9]+)?$ ]]
}

# Adds to COMPREPLY the names beginning with $1 (the word as typed) whatever the letter case:
# with $2 = bases, the base names of the record files (*.DT in any letter case) and the
# folders; with $2 = backups, the backup folders and the folders that hold one; with
# $2 = folders, the folders alone.
_parcelon_repair_names()
{
    local cur
    cur=$(_parcelon_repair_unquote "$1")
    local what=$2 dir= prefix=$cur path name found_dir=0 inner
    if [[ $cur == */* ]]; then
        dir=${cur%/*}/
        prefix=${cur##*/}
    fi
    local search=${dir:-./}
    [[ $search == '~'/* ]] && search=$HOME/${search#'~'/}
    local lower_prefix=${prefix,,}
    for path in "$search"*; do
        [[ -e $path ]] || continue
        name=${path##*/}
        [[ ${name,,} == "$lower_prefix"* ]] || continue
        if [[ -d $path ]]; then
            if [[ $what == backups ]]; then
                if _parcelon_repair_is_backup "$path"; then
                    _parcelon_repair_add "$dir$name"
                    continue
                fi
                local holds=0
                for inner in "$path"/*/; do
                    _parcelon_repair_is_backup "${inner%/}" && { holds=1; break; }
                done
                ((holds)) || continue
            fi
            _parcelon_repair_add "$dir$name/"
            found_dir=1
        elif [[ $what == bases && ${#name} -gt 3 && ${name,,} == *.dt ]]; then
            _parcelon_repair_add "$dir${name:0:${#name}-3}"
        fi
    done
    # A folder is completed further, not ended with a blank.
    ((found_dir)) && compopt -o nospace 2>/dev/null
    return 0
}

_parcelon_repair()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    case $prev in
        --max-findings | --jobs | -j | --keep | --memory | --record-length | --definitions | -C | --progress-fd)
            return 0  # a number, or START:LENGTH:TYPE,...
            ;;
        --like)
            _parcelon_repair_names "$cur" bases
            return 0
            ;;
        --json-to)
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        --backup-dir)
            _parcelon_repair_names "$cur" folders
            return 0
            ;;
    esac

    # After "--" every word is a name; before it a word that begins with "-" is an option.
    local i names=0 mode=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) names=1 ;;
            --check | --repair | --salvage | --dump | --list-backups | --yes | --preen | -n | -y | -p) mode=bases ;;
            --restore) mode=backups ;;
        esac
    done
    if ((!names)) && [[ $cur == -* || (COMP_CWORD -eq 1 && -z $cur) ]]; then
        COMPREPLY=($(compgen -W "$_parcelon_repair_options" -- "$cur"))
        return 0
    fi
    # Without a mode the arguments are the menu's display and picture letters.
    [[ -n $mode ]] && _parcelon_repair_names "$cur" "$mode"
    ((names)) && [[ -z $mode ]] && _parcelon_repair_names "$cur" bases
    return 0
}

complete -F _parcelon_repair parcelon-repair
