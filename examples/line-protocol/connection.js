// Called with true after every successful connect and with false when the connection is lost;
// ids are the customIDs of the devices behind this address.
function handler(client, state, ids) {
  console.log('line-protocol: connection ' + (state ? 'up' : 'down') + ' for ' + ids.join(','));
}
