// Sends one span, one log record (in that span) and two metrics (a
// counter and a histogram) with the OpenTelemetry exporters, each signal
// as one export request, and prints the span's identifiers as JSON:
//   node send.js <endpoint> <protocol> [token]
// protocol: http/json, http/protobuf or grpc. For HTTP the endpoint is
// the base the signal paths v1/traces, v1/logs and v1/metrics are added
// to; for gRPC it is http://host:port. The token goes out as
// "Authorization: Bearer <token>". Exits non-zero when an export fails.
'use strict';

const api = require('@opentelemetry/api');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { TracerProvider, SimpleSpanProcessor, InMemorySpanExporter } =
    require('@opentelemetry/sdk-trace');
const { LoggerProvider, SimpleLogRecordProcessor, InMemoryLogRecordExporter } =
    require('@opentelemetry/sdk-logs');
const { MeterProvider, MetricReader } = require('@opentelemetry/sdk-metrics');

const EXPORTERS = {
  'http/json': {
    traces: '@opentelemetry/exporter-trace-otlp-http',
    logs: '@opentelemetry/exporter-logs-otlp-http',
    metrics: '@opentelemetry/exporter-metrics-otlp-http',
  },
  'http/protobuf': {
    traces: '@opentelemetry/exporter-trace-otlp-proto',
    logs: '@opentelemetry/exporter-logs-otlp-proto',
    metrics: '@opentelemetry/exporter-metrics-otlp-proto',
  },
  grpc: {
    traces: '@opentelemetry/exporter-trace-otlp-grpc',
    logs: '@opentelemetry/exporter-logs-otlp-grpc',
    metrics: '@opentelemetry/exporter-metrics-otlp-grpc',
  },
};

class CollectOnce extends MetricReader {
  async onForceFlush() {}
  async onShutdown() {}
}

function exporterOptions(protocol, endpoint, signal, token) {
  if (protocol === 'grpc') {
    const grpc = require('@grpc/grpc-js');
    const metadata = new grpc.Metadata();
    if (token) metadata.set('authorization', 'Bearer ' + token);
    return { url: endpoint, metadata };
  }
  const base = endpoint.endsWith('/') ? endpoint : endpoint + '/';
  return {
    url: base + 'v1/' + signal,
    headers: token ? { Authorization: 'Bearer ' + token } : {},
  };
}

function exportWith(exporter, items) {
  return new Promise((resolve, reject) => {
    exporter.export(items, (result) => {
      if (result.code === 0) resolve();
      else reject(result.error || new Error('export failed'));
    });
  });
}

async function main() {
  const [endpoint, protocol, token = ''] = process.argv.slice(2);
  const names = EXPORTERS[protocol];
  if (!endpoint || !names) {
    console.error('usage: node send.js <endpoint> <http/json|http/protobuf|grpc> [token]');
    process.exit(2);
  }
  const make = (signal, cls) => {
    const mod = require(names[signal]);
    return new mod[cls](exporterOptions(protocol, endpoint, signal, token));
  };
  const resource = resourceFromAttributes({ 'service.name': 'peer-' + protocol });

  const spans = new InMemorySpanExporter();
  const spanProcessor = new SimpleSpanProcessor({ exporter: spans });
  const tracerProvider = new TracerProvider({
    resource, spanProcessors: [spanProcessor],
  });
  const span = tracerProvider.getTracer('peer').startSpan('GET /orders', {
    kind: api.SpanKind.SERVER,
    attributes: { 'http.request.method': 'GET', 'http.response.status_code': 200 },
  });
  const ids = span.spanContext();

  const records = new InMemoryLogRecordExporter();
  const logProcessor = new SimpleLogRecordProcessor({ exporter: records });
  const loggerProvider = new LoggerProvider({
    resource, processors: [logProcessor],
  });
  loggerProvider.getLogger('peer').emit({
    body: 'order accepted', severityNumber: 9, severityText: 'INFO',
    context: api.trace.setSpan(api.ROOT_CONTEXT, span),
  });
  span.end();
  // The processors hand their records on asynchronously.
  await spanProcessor.forceFlush();
  await logProcessor.forceFlush();

  const reader = new CollectOnce();
  const meterProvider = new MeterProvider({ resource, readers: [reader] });
  const meter = meterProvider.getMeter('peer');
  meter.createCounter('orders').add(3, { shop: 'north' });
  meter.createHistogram('latency', { unit: 'ms' }).record(12.5);
  const { resourceMetrics } = await reader.collect();

  const exporters = [
    [make('traces', 'OTLPTraceExporter'), spans.getFinishedSpans()],
    [make('logs', 'OTLPLogExporter'), records.getFinishedLogRecords()],
    [make('metrics', 'OTLPMetricExporter'), resourceMetrics],
  ];
  for (const [exporter, items] of exporters) {
    await exportWith(exporter, items);
    await exporter.shutdown();
  }
  process.stdout.write(JSON.stringify({ trace_id: ids.traceId, span_id: ids.spanId }) + '\n');
}

main().catch((err) => {
  console.error(String(err && err.stack || err));
  process.exit(1);
});
