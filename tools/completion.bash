# bash completion for parcelon-repair: the options, and the mail files of the folder being
# typed, each as its base name (MAIL for MAIL.DT or mail.dt), as the program takes them.
# Installed as /usr/share/bash-completion/completions/parcelon-repair.

_parcelon_repair_options='--check --repair --dump --backup --json --help --version
-h -V -n -q -j --quiet -v --verbose --max-findings --jobs --memory --fast --force --restore
--backup-dir --keep --list-backups
--salvage --record-length --definitions --like'

# Adds to COMPREPLY the base names of the record files (*.DT in any letter case) and the
# folders whose names begin with $1, whatever the letter case of either.
_parcelon_repair_bases()
{
    local cur=$1 dir= prefix=$1 path name found_dir=0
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
            COMPREPLY+=("$dir$name/")
            found_dir=1
        elif [[ ${#name} -gt 3 && ${name,,} == *.dt ]]; then
            COMPREPLY+=("$dir${name:0:${#name}-3}")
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
        --max-findings | --jobs | -j | --keep | --memory | --record-length | --definitions)
            return 0  # a number, or START:LENGTH:TYPE,...
            ;;
        --like)
            _parcelon_repair_bases "$cur"
            return 0
            ;;
        --restore | --backup-dir)
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o nospace 2>/dev/null
            COMPREPLY=("${COMPREPLY[@]/%//}")
            return 0
            ;;
    esac

    # After "--" every word is a base; before it a word that begins with "-" is an option.
    local i names=0 mode=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) names=1 ;;
            --check | --repair | --salvage | --dump | --list-backups | -n) mode=1 ;;
        esac
    done
    if ((!names)) && [[ $cur == -* || (COMP_CWORD -eq 1 && -z $cur) ]]; then
        COMPREPLY=($(compgen -W "$_parcelon_repair_options" -- "$cur"))
        return 0
    fi
    # Without a mode the arguments are the menu's display and picture letters.
    ((mode || names)) && _parcelon_repair_bases "$cur"
    return 0
}

complete -F _parcelon_repair parcelon-repair
