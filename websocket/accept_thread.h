// The accept threads of the three ports. Each returns 0 after a stop (or the end of its serving
// cycle) and -1 after a failure.
#pragma once

class WebSocketServer;

int AcceptThread(WebSocketServer& server);      // 127.0.0.1:51631, plain WebSocket
int AcceptThread_SSL(WebSocketServer& server);  // 127.0.0.1:52075, WebSocket over TLS
int AcceptThread_FSP(WebSocketServer& server);  // 127.0.0.1:45876, socket-policy answers
