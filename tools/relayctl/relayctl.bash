# bash completion for relayctl
_relayctl() {
  local cur prev words cword
  _init_completion || return
  local commands="status on off all-on all-off set get jog read-address write-address watch scan ports"
  local options="--port --device --address --timeout --retries --interval --json --verbose --version --help"
  case "$prev" in
    --port)
      local names
      names=$(relayctl ports 2>/dev/null | awk '{print $1}')
      COMPREPLY=($(compgen -W "$names" -- "$cur"))
      compopt -o filenames
      COMPREPLY+=($(compgen -f -- "$cur"))
      return ;;
    --device) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --address|--timeout|--retries|--interval) return ;;
  esac
  local i
  for ((i = 1; i < cword; i++)); do
    if [[ " $commands " == *" ${words[i]} "* ]]; then
      case "${words[i]}" in
        on|off|jog|get) COMPREPLY=($(compgen -W "$(seq 1 16)" -- "$cur")) ;;
      esac
      [[ "$cur" == -* ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
      return
    fi
  done
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  fi
}
complete -F _relayctl relayctl
