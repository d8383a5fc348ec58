// Drives an MCP stdio server with the official SDK client, the way an agent does.
//
//   node mcp_client.mjs tools CONFIG [NAME]
//       Starts the server as CONFIG says, prints its tools/list result as JSON, closes
//       its input and fails unless it exits with status 0.
//   node mcp_client.mjs call CONFIG NAME TOOL ARGS_JSON
//       Starts the server as CONFIG says, calls one tool with the given arguments and
//       prints the result as JSON; fails unless the server then exits with status 0.
//   node mcp_client.mjs reelbox CONFIG SLOW_CONFIG NOLOGIN_CONFIG VIDEO_FILE
//       The reelbox scenario: handshake, tools, list, show and upload against a
//       seeded service (CONFIG), a cancelled upload against a service that holds
//       uploads (SLOW_CONFIG), and a server without any login (NOLOGIN_CONFIG).
//
// CONFIG is a .mcp.json file ({"mcpServers": {NAME: entry}}; NAME defaults to the only
// or first server) or a single entry {"command", "args", "env", "cwd"}. As agents do,
// the server gets the SDK's default environment plus the entry's "env".
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function serverEntry(file, name) {
    const config = JSON.parse(readFileSync(file, 'utf8'));
    if (!config.mcpServers) return config;
    const names = Object.keys(config.mcpServers);
    const chosen = name ?? names[0];
    assert.ok(config.mcpServers[chosen], `no server ${JSON.stringify(chosen)} in ${file}`);
    return config.mcpServers[chosen];
}

// A connected client that also tracks the server's exit and standard error.
async function connect(entry) {
    const transport = new StdioClientTransport({
        command: entry.command,
        args: entry.args ?? [],
        env: entry.env ?? {},
        cwd: entry.cwd,
        stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', chunk => (stderr += chunk));
    const client = new Client({ name: 'reelbox-e2e', version: '1.0.0' });
    await client.connect(transport);
    const exited = new Promise(resolve => transport._process.once('exit', (code, signal) => resolve({ code, signal })));
    return {
        client,
        stderr: () => stderr,
        // Closes the server's input; the server must end by itself with status 0.
        async close() {
            await client.close();
            const { code, signal } = await exited;
            assert.equal(signal, null, `server ended by ${signal}; stderr: ${stderr}`);
            assert.equal(code, 0, `server exit status; stderr: ${stderr}`);
        },
    };
}

function structured(result) {
    assert.ok(!result.isError, `tool error: ${JSON.stringify(result.content)}`);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
}

function toolErrorText(result) {
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(result.structuredContent, undefined);
    return result.content[0].text;
}

// Starts the server as the file says, prints the answer to one request as JSON, closes it.
async function printAnswer(file, name, request) {
    const server = await connect(serverEntry(file, name));
    const result = await request(server.client);
    await server.close();
    process.stdout.write(JSON.stringify(result, null, 2) + '\n');
}

async function mainScenario(file, videoFile) {
    const server = await connect(serverEntry(file));
    const { client } = server;
    assert.deepEqual(client.getServerVersion(), { name: 'reelbox', version: '0.1.1' });
    assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: true } });
    assert.equal(client.getInstructions(), undefined);
    await client.ping();
    await client.setLoggingLevel('debug');

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map(t => t.name), ['list', 'show', 'upload']);

    // The SDK checks every structuredContent below against the tool's output schema.
    const listed = structured(await client.callTool({ name: 'list', arguments: {} }));
    assert.deepEqual(listed.videos.map(v => v.id), ['demo-draft', 'demo-intro']);
    const limited = structured(await client.callTool({ name: 'list', arguments: { limit: 1 } }));
    assert.deepEqual(limited.videos.map(v => v.id), ['demo-draft']);

    const shown = structured(await client.callTool({ name: 'show', arguments: { id: 'demo-intro' } }));
    assert.equal(shown.video.title, 'Welcome to reelbox');
    assert.equal(shown.video.duration, 83.7);
    assert.deepEqual(shown.video.chapters, [{ timestamp: 0, title: 'Intro' }, { timestamp: 75, title: 'Uploading' }]);
    const missing = await client.callTool({ name: 'show', arguments: { id: 'nope' } });
    assert.equal(toolErrorText(missing), '/api/videos/nope: 404 not found');
    const invalid = await client.callTool({ name: 'list', arguments: { limit: 2.5 } });
    assert.match(toolErrorText(invalid), /^validating "arguments": /);

    const uploaded = structured(await client.callTool({
        name: 'upload',
        arguments: { path: videoFile, title: 'Cats & dogs', password: 'pw', tags: null },
    }));
    assert.equal(uploaded.title, 'Cats & dogs');
    assert.ok(uploaded.id && uploaded.status, JSON.stringify(uploaded));
    const after = structured(await client.callTool({ name: 'show', arguments: { id: uploaded.id } }));
    assert.equal(after.video.privacy, 'password');
    assert.equal(after.video.tags, undefined);

    await server.close();
    assert.equal(server.stderr(), '');
    console.log('ok: handshake, tools, list, show, upload');
}

async function cancelScenario(file, videoFile) {
    const server = await connect(serverEntry(file));
    const { client } = server;
    const abort = new AbortController();
    const upload = client.callTool({ name: 'upload', arguments: { path: videoFile } }, undefined, {
        signal: abort.signal,
        timeout: 60000,
    });
    setTimeout(() => abort.abort('changed my mind'), 500);
    await assert.rejects(upload);
    // The server goes on serving, with the cancelled call's request aborted.
    await client.ping();
    structured(await client.callTool({ name: 'list', arguments: {} }));
    await server.close();
    assert.equal(server.stderr(), '');
    console.log('ok: cancelled upload');
}

async function noLoginScenario(file) {
    const server = await connect(serverEntry(file));
    // Each call fails on its own; the server goes on serving.
    for (const name of ['list', 'show']) {
        const result = await server.client.callTool({ name, arguments: name === 'show' ? { id: 'x' } : {} });
        assert.equal(toolErrorText(result), 'not logged in — run `reelbox login` first');
    }
    await server.close();
    console.log('ok: no login');
}

const [mode, ...rest] = process.argv.slice(2);
try {
    if (mode === 'tools') {
        await printAnswer(rest[0], rest[1], client => client.listTools());
    } else if (mode === 'call') {
        const [config, name, tool, args] = rest;
        await printAnswer(config, name, client => client.callTool({ name: tool, arguments: JSON.parse(args) }));
    } else if (mode === 'reelbox') {
        const [config, slowConfig, noLoginConfig, videoFile] = rest;
        await mainScenario(config, videoFile);
        await cancelScenario(slowConfig, videoFile);
        await noLoginScenario(noLoginConfig);
    } else {
        throw new Error(`unknown mode ${JSON.stringify(mode)}; want tools, call or reelbox`);
    }
    process.exit(0);
} catch (err) {
    console.error(err?.stack ?? String(err));
    process.exit(1);
}
