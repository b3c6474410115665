// The comparison server of bench/run.sh: Go's standard net/http serving the same 2-byte
// reply on the same path. Prints the bound port, then serves until killed.
//
// Usage: goserver [ADDR]   (default "127.0.0.1:0")
package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
)

func main() {
	addr := "127.0.0.1:0"
	if len(os.Args) > 1 {
		addr = os.Args[1]
	}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	mux := http.NewServeMux()
	mux.HandleFunc("/belvane/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.WriteHeader(http.StatusOK)
		w.Write([]byte("ok"))
	})
	fmt.Fprintln(os.Stderr, http.Serve(ln, mux))
	os.Exit(1)
}
