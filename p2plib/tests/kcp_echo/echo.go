// An independent KCP peer for the interoperability test: echoes every message it receives.
package main

import (
	"fmt"
	"net"
	"os"
	"strconv"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func main() {
	conv, _ := strconv.ParseUint(os.Args[1], 10, 32)
	conn, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	fmt.Println(conn.LocalAddr().(*net.UDPAddr).Port)
	var peer net.Addr
	k := kcp.NewKCP(uint32(conv), func(buf []byte, size int) {
		if peer != nil {
			conn.WriteTo(buf[:size], peer)
		}
	})
	k.NoDelay(0, 10, 20, 1)
	k.WndSize(200, 200)
	buf := make([]byte, 2048)
	msg := make([]byte, 65536)
	deadline := time.Now().Add(60 * time.Second)
	for time.Now().Before(deadline) {
		conn.SetReadDeadline(time.Now().Add(10 * time.Millisecond))
		n, addr, err := conn.ReadFrom(buf)
		if err == nil {
			peer = addr
			k.Input(buf[:n], true, false)
		}
		for {
			m := k.Recv(msg)
			if m <= 0 {
				break
			}
			k.Send(msg[:m])
		}
		k.Update()
	}
}
