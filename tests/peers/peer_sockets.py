"""Socket checks shared by the protocol test peers."""

import socket


def client_closed(writer):
    """True once the client has closed the connection, asked of the kernel (its FIN is queued on
    the socket) rather than of the event loop, which may not have read it yet."""
    sock = writer.get_extra_info("socket")
    try:
        dup = socket.fromfd(sock.fileno(), socket.AF_INET, socket.SOCK_STREAM)
    except (OSError, AttributeError):
        return True
    try:
        return dup.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        dup.close()
