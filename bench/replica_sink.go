// A push service for the replica bench: answers every POST /push/<n> with
// 201 after a delay, over TLS and HTTP/2 (Go's own server: 250 streams per
// connection, as push services written in Go allow), and counts the answers
// per registration, so that a message sent twice is seen. The push
// stand-in in tools/standins does the same at several times the CPU per
// message, and three replicas would need more cores for it than for
// themselves.
//
//	replica_sink -cert FILE -key FILE -registrations N [-delay-ms 50]
//
// Prints "control 127.0.0.1:PORT" (plain HTTP: GET /stats, POST /reset
// between deliveries) and then
// "tls localhost:PORT". Runs until it is signalled.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync/atomic"
	"time"
)

type counts struct {
	perId    []uint32 // answers per registration number
	answered atomic.Uint64
	repeats  atomic.Uint64 // answers to a registration answered before
	unknown  atomic.Uint64 // paths that name no registration of the bench
	ids      atomic.Uint64 // registrations answered at least once
	inFlight atomic.Int64
	peak     atomic.Int64
}

func (c *counts) push(w http.ResponseWriter, r *http.Request, delay time.Duration) {
	if r.Method != http.MethodPost || !strings.HasPrefix(r.URL.Path, "/push/") {
		http.NotFound(w, r)
		return
	}
	io.Copy(io.Discard, io.LimitReader(r.Body, 8192))
	n := c.inFlight.Add(1)
	for p := c.peak.Load(); n > p && !c.peak.CompareAndSwap(p, n); p = c.peak.Load() {
	}
	time.Sleep(delay)
	c.inFlight.Add(-1)
	c.answered.Add(1)
	i, err := strconv.Atoi(strings.TrimPrefix(r.URL.Path, "/push/"))
	switch {
	case err != nil || i < 0 || i >= len(c.perId):
		c.unknown.Add(1)
	case atomic.AddUint32(&c.perId[i], 1) > 1:
		c.repeats.Add(1)
	default:
		c.ids.Add(1)
	}
	w.WriteHeader(http.StatusCreated)
}

// Forgets the counts, between deliveries: the next one goes to the same
// registrations.
func (c *counts) reset(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	for i := range c.perId {
		atomic.StoreUint32(&c.perId[i], 0)
	}
	c.answered.Store(0)
	c.repeats.Store(0)
	c.unknown.Store(0)
	c.ids.Store(0)
	c.peak.Store(0)
	w.WriteHeader(http.StatusNoContent)
}

func (c *counts) stats(w http.ResponseWriter, _ *http.Request) {
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(map[string]uint64{
		"answered": c.answered.Load(), "ids": c.ids.Load(), "repeats": c.repeats.Load(),
		"unknown": c.unknown.Load(), "peakInFlight": uint64(c.peak.Load()),
	})
}

func listen() net.Listener {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "replica sink:", err)
		os.Exit(1)
	}
	return l
}

func main() {
	cert := flag.String("cert", "", "certificate file")
	key := flag.String("key", "", "private key file")
	n := flag.Int("registrations", 0, "registrations numbered 0 to N-1")
	delayMs := flag.Int("delay-ms", 50, "time before each answer")
	flag.Parse()
	c := &counts{perId: make([]uint32, *n)}
	delay := time.Duration(*delayMs) * time.Millisecond

	control, secure := listen(), listen()
	fmt.Printf("control %s\ntls localhost:%d\n", control.Addr(), secure.Addr().(*net.TCPAddr).Port)
	go func() {
		// Pushes take no reading time limit: a connection is held open
		// between fan-outs, as a push service keeps it.
		server := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) { c.push(w, r, delay) })}
		fmt.Fprintln(os.Stderr, "replica sink:", server.ServeTLS(secure, *cert, *key))
		os.Exit(1)
	}()
	go func() {
		mux := http.NewServeMux()
		mux.HandleFunc("/stats", c.stats)
		mux.HandleFunc("/reset", c.reset)
		server := &http.Server{Handler: mux, ReadHeaderTimeout: 5 * time.Second}
		fmt.Fprintln(os.Stderr, "replica sink:", server.Serve(control))
		os.Exit(1)
	}()
	select {}
}
