// Called with true after every successful connect and with false when the connection is lost.
function handler(client, state, ids) {
  console.log('binary-length: connection ' + (state ? 'up' : 'down') + ' for units ' +
              ids.join(','));
}
