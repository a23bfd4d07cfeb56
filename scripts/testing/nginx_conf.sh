# Writes $WORK/nginx.conf for an nginx the tests run in the foreground
# from $WORK (nginx -c "$WORK/nginx.conf" -p "$WORK"): its pid, error log
# and temporary files in $WORK, and the http-level lines $1 (its server
# blocks); $2, if given, is the access log (none otherwise). Sourced.
write_nginx_conf() {
  mkdir -p "$WORK/nginx-tmp"
  cat > "$WORK/nginx.conf" <<CONF
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events {}
http {
  access_log ${2:-off};
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
$1
}
CONF
}
