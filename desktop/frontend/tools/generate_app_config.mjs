// Generates the embedded application configuration (a C++ source for kivo_app_config) from the
// front end's files:
//   - every file under public/ is an asset, keyed by its path with a leading "/";
//   - assets.json (optional) adds files from elsewhere ("files": {key: path}) and scripts joined
//     from several sources in a fixed order ("joined": {key: [paths]}), paths relative to this folder;
//   - each script's hash is "sha256-" + base64 of the SHA-256 of its bytes; the hashes form the
//     policy's script sources, and every <script src> of every page gets the matching integrity
//     attribute, without which WebKitGTK does not run it under a hash-only policy;
//   - contents are stored brotli-compressed.
//
// usage: node generate_app_config.mjs --frontend DIR --out FILE --version V
//          --service-origin URL --speech-origin URL [--service-domain HOST] [--update-public-key KEY]

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants as zlib } from 'node:zlib';

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const required of ['frontend', 'out', 'version', 'service-origin', 'speech-origin'])
    if (args[required] === undefined) throw new Error(`missing --${required}`);
  return args;
}

function listFiles(root, prefix = '') {
  const out = [];
  for (const entry of readdirSync(path.join(root, prefix), { withFileTypes: true }).sort((a, b) =>
    a.name < b.name ? -1 : 1,
  )) {
    const relative = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...listFiles(root, relative));
    else if (entry.isFile()) out.push(relative);
  }
  return out;
}

// The script with every character outside ASCII written as a \u escape. The browser keeps a
// script of Latin-1 characters as one byte a character and parses it faster; one curly quote
// anywhere makes it two bytes a character throughout. The escape means the same character in a
// string, a template, a regular expression and a comment; after a backslash it would not, which is
// refused.
export function asciiScript(text, key) {
  return text.replace(/(\\*)([^\x00-\x7f])/gu, (match, slashes, character) => {
    if (slashes.length % 2 === 1)
      throw new Error(`${key}: a backslash before "${character}" would change its meaning once escaped`);
    let escaped = '';
    for (let i = 0; i < character.length; ++i) escaped += '\\u' + character.charCodeAt(i).toString(16).padStart(4, '0');
    return slashes + escaped;
  });
}

export function scriptHash(bytes) {
  return 'sha256-' + createHash('sha256').update(bytes).digest('base64');
}

// Resolves a page's script reference to an asset key ("app.js" on "/index.html" -> "/app.js").
function resolveKey(pageKey, src) {
  if (/^[a-z][a-z0-9+.-]*:/i.test(src) || src.startsWith('//')) return null;
  const clean = src.split(/[?#]/)[0];
  return path.posix.normalize(clean.startsWith('/') ? clean : path.posix.join(path.posix.dirname(pageKey), clean));
}

// Writes integrity="sha256-..." into every <script src=...> of `html`, replacing any stale one.
export function addIntegrity(pageKey, html, hashes) {
  return html.replace(/<script\b([^>]*)>/gi, (tag, attributes) => {
    const src = /\bsrc\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(attributes);
    if (!src) return tag;
    const key = resolveKey(pageKey, src[2] ?? src[3] ?? src[4]);
    if (key === null) return tag;
    const hash = hashes.get(key);
    if (!hash) throw new Error(`${pageKey} loads ${key}, which is not a script in the asset table`);
    const kept = attributes.replace(/\s+integrity\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, '');
    return `<script${kept} integrity="${hash}">`;
  });
}

// The capability granted to every window: the bridge's built-in facilities by group.
const capabilityGroups = {
  app: ['bundle_type', 'identifier', 'name', 'register_listener', 'remove_listener', 'supports_multiple_windows',
        'version', 'shell_version'],
  'deep-link': ['get_current'],
  event: ['emit', 'emit_to', 'listen', 'unlisten'],
  image: ['from_bytes', 'from_path', 'new', 'rgba', 'size'],
  menu: ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup', 'prepend',
         'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp',
         'set_as_window_menu', 'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon', 'set_text',
         'text'],
  notification: ['batch', 'cancel', 'check_permissions', 'create_channel', 'delete_channel', 'get_active',
                 'get_pending', 'is_permission_granted', 'list_channels', 'notify', 'permission_state',
                 'register_action_types', 'register_listener', 'remove_active', 'request_permission', 'show'],
  opener: ['open_url'],
  path: ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
  resources: ['close'],
  tray: ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_icon_with_as_template',
         'set_menu', 'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible'],
  webview: ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'],
  window: ['activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows', 'hide',
           'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable',
           'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized',
           'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible', 'monitor_from_point', 'outer_position',
           'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier', 'set_focus', 'show', 'start_dragging',
           'theme', 'title'],
};

export function capabilityPermissions() {
  return Object.entries(capabilityGroups).flatMap(([group, commands]) =>
    commands.map((command) => `plugin:${group}|${command}`),
  );
}

export function contentSecurityPolicy({ hashes, serviceOrigin, serviceDomain, speechOrigin }) {
  const connect = ["'self'", serviceOrigin, `https://*.${serviceDomain}`, 'https://localhost:*', speechOrigin];
  return [
    "default-src 'self'",
    `script-src ${hashes.map((hash) => `'${hash}'`).join(' ')}`,
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self'",
    "img-src 'self' data: https:",
    `connect-src ${[...new Set(connect)].join(' ')}`,
  ].join('; ');
}

// A C++ string literal of arbitrary bytes; octal escapes keep it unambiguous.
function cppBytes(bytes) {
  const lines = [];
  for (let start = 0; start < bytes.length; start += 96) {
    let line = '"';
    for (const byte of bytes.subarray(start, start + 96)) {
      if (byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f)
        line += String.fromCharCode(byte);
      else line += '\\' + byte.toString(8).padStart(3, '0');
    }
    lines.push(line + '"');
  }
  return lines.length ? lines.join('\n    ') : '""';
}

function cppText(text) {
  return cppBytes(Buffer.from(text, 'utf8'));
}

function collectAssets(frontend) {
  const assets = new Map();
  const publicDir = path.join(frontend, 'public');
  if (existsSync(publicDir))
    for (const relative of listFiles(publicDir)) assets.set('/' + relative, readFileSync(path.join(publicDir, relative)));
  const manifestPath = path.join(frontend, 'assets.json');
  if (existsSync(manifestPath)) {
    const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
    for (const [key, file] of Object.entries(manifest.files ?? {}))
      assets.set(key.startsWith('/') ? key : '/' + key, readFileSync(path.resolve(frontend, file)));
    for (const [key, files] of Object.entries(manifest.joined ?? {}))
      assets.set(
        key.startsWith('/') ? key : '/' + key,
        Buffer.concat(files.flatMap((file) => [readFileSync(path.resolve(frontend, file)), Buffer.from('\n')])),
      );
  }
  return assets;
}

export function buildConfig(args) {
  const assets = collectAssets(args.frontend);
  // Pages may name the built-in service origin as %KIVO_SERVICE_ORIGIN% (the front end's API base).
  const builtInOrigin = args['service-origin'].replace(/\/+$/, '');
  for (const [key, bytes] of assets)
    if (key.endsWith('.html'))
      assets.set(key, Buffer.from(bytes.toString('utf8').replaceAll('%KIVO_SERVICE_ORIGIN%', builtInOrigin), 'utf8'));
  const hashes = new Map();
  for (const [key, bytes] of assets) {
    if (!key.endsWith('.js')) continue;
    const written = Buffer.from(asciiScript(bytes.toString('utf8'), key), 'utf8');
    assets.set(key, written);
    hashes.set(key, scriptHash(written));
  }
  for (const [key, bytes] of assets)
    if (key.endsWith('.html')) assets.set(key, Buffer.from(addIntegrity(key, bytes.toString('utf8'), hashes), 'utf8'));

  const serviceDomain = args['service-domain'] ?? new URL(args['service-origin']).hostname;
  const policy = contentSecurityPolicy({
    hashes: [...hashes.values()],
    serviceOrigin: args['service-origin'],
    serviceDomain,
    speechOrigin: args['speech-origin'],
  });
  return { assets, hashes, policy };
}

function generateCpp(args, { assets, hashes, policy }) {
  const keys = [...assets.keys()].sort();
  const blobs = keys.map((key, i) => {
    const raw = assets.get(key);
    const packed = brotliCompressSync(raw, {
      params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length },
    });
    return { key, name: `kAsset${i}`, raw, packed };
  });
  const origin = args['service-origin'].replace(/\/+$/, '');
  return `// Generated by desktop/frontend/tools/generate_app_config.mjs from desktop/frontend. Do not edit.

#include "desktop/frontend/app_config.h"

namespace kivo::frontend {

namespace {

${blobs.map((b) => `// ${b.key}: ${b.raw.length} bytes\nconstexpr char ${b.name}[] =\n    ${cppBytes(b.packed)};`).join('\n\n')}

constexpr platform::EmbeddedAsset kAssets[] = {
${blobs.map((b) => `    {${cppText(b.key)}, {${b.name}, ${b.packed.length}}, ${b.raw.length}},`).join('\n')}
};

}  // namespace

AppConfig build_app_config() {
    AppConfig config;
    config.identity = {"Kivo", ${cppText(args.version)}, "team.kivo.desktop", "kivo-desktop", "Quennovar",
        "Kivo for Linux \u2014 capture meetings and notes, briefed by your context."};

    config.main_window.label = "main";
    config.main_window.page = "index.html";
    config.main_window.title = "Kivo";
    config.main_window.size = {1360, 860};
    config.main_window.min_size = platform::LogicalSize{760, 560};
    config.main_window.commands = platform::CommandAllowList::everything();

    config.recorder_commands = platform::CommandAllowList::only({"app_platform", "focus_main_window",
        "open_sound_input_settings", "recorder_prompt_answered", "set_recorder_indicator", "set_recorder_size"});
    config.call_banner_commands = platform::CommandAllowList::only({"call_banner_hold", "call_banner_menu",
        "call_banner_remind", "close_call_banner"});

    config.content.assets = kAssets;
    config.content.content_security_policy =
        ${cppText(policy)};
    config.content.script_hashes = {
${[...hashes.values()].map((h) => `        ${cppText(h)},`).join('\n')}
    };
    config.content.capability.windows = {"main", "call-banner", "recorder"};
    config.content.capability.permissions = {
${capabilityPermissions().map((p) => `        ${cppText(p)},`).join('\n')}
    };

    config.deep_link_schemes = {"kivo-desktop"};
    config.content.service_origin = ${cppText(origin)};
    config.deployment = build_deployment();
    return config;
}

Deployment build_deployment() {
    Deployment deployment;
    deployment.service_origin = ${cppText(origin)};
    deployment.speech_origin = ${cppText(args['speech-origin'])};
    deployment.update_endpoint = ${cppText(origin + '/download/windows/latest.json')};
    deployment.update_public_key = ${cppText(args['update-public-key'] ?? '')};
    return deployment;
}

}  // namespace kivo::frontend
`;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = parseArgs(process.argv.slice(2));
  const cpp = generateCpp(args, buildConfig(args));
  mkdirSync(path.dirname(args.out), { recursive: true });
  // Rewrite only on change, so an unchanged front end rebuilds nothing.
  if (!existsSync(args.out) || readFileSync(args.out, 'utf8') !== cpp) writeFileSync(args.out, cpp);
}
